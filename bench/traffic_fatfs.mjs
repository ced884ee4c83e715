// FatFs's half of the sector-traffic benchmark (bench_traffic_vs_fatfs.cpp):
// runs the benchmark's workloads with the FatFs library of the js-fatfs
// package (installed in tests/peers), a black box seen only through its
// calls, over a disk of our own that counts what FatFs asks of it.
//
//   node traffic_fatfs.mjs REQUESTS
//
// REQUESTS holds one run a line, "IMAGE<TAB>WORKLOAD". Each run starts from
// the image file's bytes, read into memory once (the file is never written), on a
// volume object of its own mounted afresh, so that nothing is cached from an
// earlier run.
// What the disk sees is counted from the mount to the workload's end; the
// bytes read are checked as they come, and what a workload wrote is read
// back afterwards, uncounted, from a second mount. One answer a line:
//   WORKLOAD IMAGE ok|fail READS WRITES READ_CALLS WRITE_CALLS SYNCS MOST_WRITES SIZE_ASKS MESSAGE
// (tab-separated; sectors, calls, syncs, the most writes to any one sector,
// the size questions: ioctl GET_SECTOR_COUNT and GET_SECTOR_SIZE).
// The names, contents, seeds and sync points here are the C++ side's own:
// change them in both.
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';
import * as fs from 'node:fs';

const SECTOR = 512;
const BIG_BYTES = 1 << 20;
const RECORDS = 200;
const RECORD_FILE_BYTES = 100;
const LOG_RECORDS = 2000;
const LOG_RECORD_BYTES = 64;
const LOG_SYNC_EVERY = 10;
const DEEP_BYTES = 1000;
const DEEP_READ = 100;
const SEEKS = 200;
const SEEK_READ = 16;
const SEEK_SEED = 0x2545f491;
const DEEP_PATH = '/Level 1/Level 2/Level 3/Level 4/Level 5/Level 6/Level 7/Level 8/deep.txt';

// Every file's bytes are this function of their offset, so that a sector read
// from the wrong place shows.
const patternByte = (i) => Math.imul(i, 2654435761 | 0) >>> 24;
function pattern(from, length) {
  const bytes = new Uint8Array(length);
  for (let k = 0; k < length; k++) bytes[k] = patternByte(from + k);
  return bytes;
}
const recordName = (n) => `Measurement record number ${n} of the run.txt`;
const renamedName = (n) => `Renamed measurement ${n} of the whole run.txt`;

let FatFs;
try {
  const peers = new URL('../tests/peers/package.json', import.meta.url);
  FatFs = await import(pathToFileURL(createRequire(peers).resolve('js-fatfs')).href);
} catch (error) {
  process.stderr.write(`traffic_fatfs: js-fatfs is not installed (npm ci in tests/peers): ${error.message}\n`);
  process.exit(2);
}

// The image's bytes are shared by every run on it and never changed: a run's
// writes land in sectors of its own, laid over them.
class CountingDisk {
  constructor(image) {
    this.image = image;
    this.sectors = image.length / SECTOR;
    this.written = new Map();
    this.counting = false;
    this.reads = 0; this.writes = 0; this.readCalls = 0; this.writeCalls = 0;
    this.syncs = 0; this.sizeAsks = 0;
    this.sectorWrites = new Map();
  }
  initialize() { return 0; }
  status() { return 0; }
  inside(sector, count) { return sector + count <= this.sectors; }
  read(ff, pdrv, buff, sector, count) {
    if (!this.inside(sector, count)) return FatFs.RES_PARERR;
    if (this.counting) { this.readCalls++; this.reads += count; }
    for (let k = 0; k < count; k++) {
      const s = sector + k;
      const bytes = this.written.get(s) ?? this.image.subarray(s * SECTOR, (s + 1) * SECTOR);
      ff.HEAPU8.set(bytes, buff + k * SECTOR);
    }
    return FatFs.RES_OK;
  }
  write(ff, pdrv, buff, sector, count) {
    if (!this.inside(sector, count)) return FatFs.RES_PARERR;
    if (this.counting) {
      this.writeCalls++;
      this.writes += count;
      for (let s = sector; s < sector + count; s++) this.sectorWrites.set(s, (this.sectorWrites.get(s) ?? 0) + 1);
    }
    for (let k = 0; k < count; k++) {
      const from = buff + k * SECTOR;
      this.written.set(sector + k, ff.HEAPU8.slice(from, from + SECTOR));
    }
    return FatFs.RES_OK;
  }
  ioctl(ff, pdrv, cmd, buff) {
    switch (cmd) {
      case FatFs.CTRL_SYNC:
        if (this.counting) this.syncs++;
        return FatFs.RES_OK;
      case FatFs.GET_SECTOR_COUNT:
        if (this.counting) this.sizeAsks++;
        ff.setValue(buff, this.sectors, 'i32');
        return FatFs.RES_OK;
      case FatFs.GET_SECTOR_SIZE:
        if (this.counting) this.sizeAsks++;
        ff.setValue(buff, SECTOR, 'i16');
        return FatFs.RES_OK;
      case FatFs.GET_BLOCK_SIZE: ff.setValue(buff, 1, 'i32'); return FatFs.RES_OK;
      default: return FatFs.RES_PARERR;
    }
  }
  mostWrites() { return Math.max(0, ...this.sectorWrites.values()); }
}

// One FatFs instance over one disk, with the few calls the workloads make.
class Session {
  // Every session is on the one FatFs instance, made once (making one costs
  // more than a whole run), over the disk given last; its objects are
  // allocated zeroed, and the mount is forced, so nothing of an earlier
  // session's volume is kept.
  static async open(disk) {
    if (Session.ff === undefined) {
      Session.disk = null;
      const forward = {};
      for (const call of ['initialize', 'status', 'read', 'write', 'ioctl']) {
        forward[call] = (...args) => Session.disk[call](...args);
      }
      Session.ff = await FatFs.create({ diskio: forward, codepage: 437 });
    }
    Session.disk = disk;
    const s = new Session();
    s.ff = Session.ff;
    const zeroed = (bytes) => {
      const at = s.ff.malloc(bytes);
      s.ff.HEAPU8.fill(0, at, at + bytes);
      return at;
    };
    s.volume = zeroed(FatFs.sizeof_FATFS);
    s.file = zeroed(FatFs.sizeof_FIL);
    s.dir = zeroed(FatFs.sizeof_DIR);
    s.info = zeroed(FatFs.sizeof_FILINFO);
    s.count = zeroed(4);
    s.buffer = zeroed(4096);
    return s;
  }
  release() {
    for (const at of [this.volume, this.file, this.dir, this.info, this.count, this.buffer]) this.ff.free(at);
  }
  need(res, what) { if (res !== FatFs.FR_OK) throw new Error(`${what}: FatFs result ${res}`); }
  mount() { this.need(this.ff.f_mount(this.volume, '', 1), 'mount'); }
  open(path, mode) { this.need(this.ff.f_open(this.file, path, mode), `open ${path}`); }
  close() { this.need(this.ff.f_close(this.file), 'close'); }
  write(bytes) {
    this.ff.HEAPU8.set(bytes, this.buffer);
    this.need(this.ff.f_write(this.file, this.buffer, bytes.length, this.count), 'write');
    if (this.ff.getValue(this.count, 'i32') !== bytes.length) throw new Error('short write');
  }
  read(length) {
    this.need(this.ff.f_read(this.file, this.buffer, length, this.count), 'read');
    const n = this.ff.getValue(this.count, 'i32');
    return this.ff.HEAPU8.slice(this.buffer, this.buffer + n);
  }
  // The folder's entries, name to size.
  list(path) {
    const entries = new Map();
    this.need(this.ff.f_opendir(this.dir, path), `opendir ${path}`);
    for (;;) {
      this.need(this.ff.f_readdir(this.dir, this.info), 'readdir');
      const name = this.ff.FILINFO_fname(this.info);
      if (name === '') break;
      if (name !== '.' && name !== '..') entries.set(name, this.ff.FILINFO_fsize(this.info));
    }
    this.need(this.ff.f_closedir(this.dir), 'closedir');
    return entries;
  }
  // Reads the whole file in `piece`-byte pieces and checks it is the pattern, `length` bytes.
  readAll(path, piece, length) {
    this.open(path, FatFs.FA_READ);
    let at = 0;
    for (;;) {
      const got = this.read(piece);
      if (got.length === 0) break;
      if (!sameBytes(got, pattern(at, got.length))) throw new Error(`${path}: wrong bytes at ${at}`);
      at += got.length;
    }
    this.close();
    if (at !== length) throw new Error(`${path}: ${at} bytes read, ${length} expected`);
  }
}

function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  for (let k = 0; k < a.length; k++) if (a[k] !== b[k]) return false;
  return true;
}

function expectFolder(got, names, size, path) {
  const ok = got.size === names.length && names.every((name) => got.get(name) === size);
  if (!ok) throw new Error(`${path}: ${got.size} entries, not the ${names.length} expected of ${size} bytes`);
}
const numbers = Array.from({ length: RECORDS }, (_, k) => k + 1);
const CREATE_WRITE = () => FatFs.FA_WRITE | FatFs.FA_CREATE_NEW;

// Each workload: run (counted), then check (uncounted, on a fresh mount).
const WORKLOADS = {
  write_4k: {
    run(s) {
      s.open('/new.bin', CREATE_WRITE());
      for (let at = 0; at < BIG_BYTES; at += 4096) s.write(pattern(at, 4096));
      s.close();
    },
    check(s) { s.readAll('/new.bin', 4096, BIG_BYTES); },
  },
  read_4k: { run(s) { s.readAll('/big.bin', 4096, BIG_BYTES); } },
  read_100: { run(s) { s.readAll('/big.bin', 100, BIG_BYTES); } },
  logger: {
    run(s) {
      s.open('/log.txt', CREATE_WRITE());
      for (let r = 0; r < LOG_RECORDS; r++) {
        s.write(pattern(r * LOG_RECORD_BYTES, LOG_RECORD_BYTES));
        if ((r + 1) % LOG_SYNC_EVERY === 0) s.need(s.ff.f_sync(s.file), 'sync');
      }
      s.close();
    },
    check(s) { s.readAll('/log.txt', 4096, LOG_RECORDS * LOG_RECORD_BYTES); },
  },
  names_create: {
    run(s) {
      for (const n of numbers) {
        s.open(`/New records/${recordName(n)}`, CREATE_WRITE());
        s.close();
      }
    },
    check(s) { expectFolder(s.list('/New records'), numbers.map(recordName), 0, '/New records'); },
  },
  names_list: {
    run(s) { expectFolder(s.list('/Records'), numbers.map(recordName), RECORD_FILE_BYTES, '/Records'); },
  },
  names_rename: {
    run(s) {
      for (const n of numbers) {
        s.need(s.ff.f_rename(`/Records/${recordName(n)}`, `/Records/${renamedName(n)}`), `rename ${n}`);
      }
    },
    check(s) { expectFolder(s.list('/Records'), numbers.map(renamedName), RECORD_FILE_BYTES, '/Records'); },
  },
  names_delete: {
    run(s) {
      for (const n of numbers) s.need(s.ff.f_unlink(`/Records/${recordName(n)}`), `delete ${n}`);
    },
    check(s) { expectFolder(s.list('/Records'), [], 0, '/Records'); },
  },
  deep_open: {
    run(s) {
      s.open(DEEP_PATH, FatFs.FA_READ);
      if (!sameBytes(s.read(DEEP_READ), pattern(0, DEEP_READ))) throw new Error('deep.txt: wrong bytes');
      s.close();
    },
  },
  random_seek: {
    run(s) {
      s.open('/big.bin', FatFs.FA_READ);
      let x = SEEK_SEED;
      for (let k = 0; k < SEEKS; k++) {
        x ^= x << 13; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
        const at = x % (BIG_BYTES - SEEK_READ);
        s.need(s.ff.f_lseek(s.file, at), `seek ${at}`);
        if (!sameBytes(s.read(SEEK_READ), pattern(at, SEEK_READ))) throw new Error(`big.bin: wrong bytes at ${at}`);
      }
      s.close();
    },
  },
};

const images = new Map();
async function runOne(imagePath, name) {
  const workload = WORKLOADS[name];
  if (workload === undefined) throw new Error(`no workload ${name}`);
  if (!images.has(imagePath)) images.set(imagePath, new Uint8Array(fs.readFileSync(imagePath)));
  const disk = new CountingDisk(images.get(imagePath));
  const s = await Session.open(disk);
  try {
    disk.counting = true;
    s.mount();
    workload.run(s);
  } finally {
    disk.counting = false;
    s.ff.f_unmount('');
    s.release();
  }
  if (workload.check) {
    const again = await Session.open(disk);
    try {
      again.mount();
      workload.check(again);
    } finally {
      again.ff.f_unmount('');
      again.release();
    }
  }
  return disk;
}

const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((line) => line !== '');
const out = [];
for (const line of lines) {
  const [imagePath, name] = line.split('\t');
  let fields;
  try {
    const d = await runOne(imagePath, name);
    fields = ['ok', d.reads, d.writes, d.readCalls, d.writeCalls, d.syncs, d.mostWrites(), d.sizeAsks, ''];
  } catch (error) {
    fields = ['fail', 0, 0, 0, 0, 0, 0, 0, String(error.message).replace(/[\t\n]/g, ' ')];
  }
  out.push([name, imagePath, ...fields].join('\t'));
}
process.stdout.write(out.join('\n') + '\n');
