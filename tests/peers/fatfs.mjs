// Drives the FatFs library of the js-fatfs package on an image file, so that
// the tests can use it as a peer, a black box seen only through its calls.
// The image is read and written in place, sector by sector.
//
//   node fatfs.mjs IMAGE < requests > answers
//
// One request a line, fields separated by tabs, run in order:
//   tree                      every entry under the root, depth first
//   read   PATH               the file's bytes
//   write  PATH MODE HEX      MODE: new, always (truncate) or open (keep)
//   mkdir  PATH
// One answer a line each: "res<TAB>CODE<TAB>HEX", where CODE is FatFs's
// result and HEX the bytes read; a tree first gives one line per entry,
// "entry<TAB>ATTR<TAB>SIZE<TAB>SHORT NAME<TAB>PATH".
import * as FatFs from 'js-fatfs';
import * as fs from 'node:fs';

const SECTOR = 512;

class ImageFile {
  constructor(path) {
    this.fd = fs.openSync(path, 'r+');
    this.sectors = Math.floor(fs.fstatSync(this.fd).size / SECTOR);
  }
  initialize() { return 0; }
  status() { return 0; }
  read(ff, pdrv, buff, sector, count) {
    const bytes = Buffer.alloc(count * SECTOR);
    fs.readSync(this.fd, bytes, 0, bytes.length, sector * SECTOR);
    ff.HEAPU8.set(bytes, buff);
    return FatFs.RES_OK;
  }
  write(ff, pdrv, buff, sector, count) {
    const bytes = Buffer.from(ff.HEAPU8.subarray(buff, buff + count * SECTOR));
    fs.writeSync(this.fd, bytes, 0, bytes.length, sector * SECTOR);
    return FatFs.RES_OK;
  }
  ioctl(ff, pdrv, cmd, buff) {
    switch (cmd) {
      case FatFs.CTRL_SYNC: return FatFs.RES_OK;
      case FatFs.GET_SECTOR_COUNT: ff.setValue(buff, this.sectors, 'i32'); return FatFs.RES_OK;
      case FatFs.GET_SECTOR_SIZE: ff.setValue(buff, SECTOR, 'i16'); return FatFs.RES_OK;
      case FatFs.GET_BLOCK_SIZE: ff.setValue(buff, 1, 'i32'); return FatFs.RES_OK;
      default: return FatFs.RES_PARERR;
    }
  }
}

const image = new ImageFile(process.argv[2]);
const requests = fs.readFileSync(0, 'utf8').split('\n').filter((line) => line !== '');
// Code page 437, the one the library reads short names in.
const ff = await FatFs.create({ diskio: image, codepage: 437 });
const volume = ff.malloc(FatFs.sizeof_FATFS);
const mounted = ff.f_mount(volume, '', 1);
const info = ff.malloc(FatFs.sizeof_FILINFO);
const file = ff.malloc(FatFs.sizeof_FIL);
const count = ff.malloc(4);
const CHUNK = 65536;
const buffer = ff.malloc(CHUNK);
const out = [];

function tree(folder) {
  const dir = ff.malloc(FatFs.sizeof_DIR);
  let res = ff.f_opendir(dir, folder === '' ? '/' : folder);
  while (res === FatFs.FR_OK) {
    res = ff.f_readdir(dir, info);
    const name = ff.FILINFO_fname(info);
    if (res !== FatFs.FR_OK || name === '') break;
    const attr = ff.FILINFO_fattrib(info);
    const path = folder + '/' + name;
    out.push(['entry', attr, ff.FILINFO_fsize(info), ff.FILINFO_altname(info), path].join('\t'));
    if (attr & FatFs.AM_DIR) res = tree(path);
  }
  ff.f_closedir(dir);
  ff.free(dir);
  return res;
}

function read(path) {
  let res = ff.f_open(file, path, FatFs.FA_READ);
  if (res !== FatFs.FR_OK) return [res, ''];
  const parts = [];
  for (;;) {
    res = ff.f_read(file, buffer, CHUNK, count);
    const n = ff.getValue(count, 'i32');
    if (res !== FatFs.FR_OK || n === 0) break;
    parts.push(Buffer.from(ff.HEAPU8.subarray(buffer, buffer + n)));
  }
  const closed = ff.f_close(file);
  return [res !== FatFs.FR_OK ? res : closed, Buffer.concat(parts).toString('hex')];
}

const MODES = { new: FatFs.FA_CREATE_NEW, always: FatFs.FA_CREATE_ALWAYS, open: FatFs.FA_OPEN_ALWAYS };

function write(path, mode, hex) {
  let res = ff.f_open(file, path, FatFs.FA_WRITE | (MODES[mode] ?? FatFs.FA_CREATE_ALWAYS));
  if (res !== FatFs.FR_OK) return [res, ''];
  const bytes = Buffer.from(hex ?? '', 'hex');
  for (let at = 0; at < bytes.length && res === FatFs.FR_OK; at += CHUNK) {
    const part = bytes.subarray(at, at + CHUNK);
    ff.HEAPU8.set(part, buffer);
    res = ff.f_write(file, buffer, part.length, count);
  }
  const closed = ff.f_close(file);
  return [res !== FatFs.FR_OK ? res : closed, ''];
}

for (const line of requests) {
  const [op, path, mode, hex] = line.split('\t');
  let answer;
  if (mounted !== FatFs.FR_OK) answer = [mounted, ''];
  else if (op === 'tree') answer = [tree(''), ''];
  else if (op === 'read') answer = read(path);
  else if (op === 'write') answer = write(path, mode, hex);
  else if (op === 'mkdir') answer = [ff.f_mkdir(path), ''];
  else answer = [-1, ''];
  out.push(['res', answer[0], answer[1]].join('\t'));
}
if (mounted === FatFs.FR_OK) ff.f_unmount('');
fs.closeSync(image.fd);
process.stdout.write(out.join('\n') + '\n');
