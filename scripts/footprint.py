#!/usr/bin/env python3
"""The library's footprint on Cortex-M, from the firmware preset's build.

For each program's settings (volsmith, quickmint) and core (m4, m0plus) it prints
(one library per core, linked into an image for each program's settings):
  - ROM (text + rodata) and static RAM (data + bss) of the library's objects
    in the footprint image, a program that calls every public operation the
    two programs use, linked with --gc-sections (the image's own code, the
    start-up and the C runtime's helpers are not counted);
  - the same for the whole library archive, whatever a caller links;
  - the worst-case stack depth over the public operations, from GCC's
    per-function frames (-fstack-usage) along the call graph
    (-fcallgraph-info=su). The port's primitives and the clock hook are
    called through pointers: the example port's deepest primitive (RAM disk)
    and its clock stand for them. Routines of the C runtime (memcpy, memset,
    the division helpers) carry no stack figures; their frames are read off
    their first instructions in the image.

It fails (status 1) when any firmware image links a heap or stdio symbol
(or the exception unwinder, which would bring them), or when the call graph
has a cycle (the depth would be unbounded) or a frame of unknown size.
"""

import argparse
import glob
import os
import re
import subprocess
import sys

BUILDS = ["volsmith", "quickmint"]
CORES = ["m4", "m0plus"]
CORE_NAMES = {"m4": "Cortex-M4", "m0plus": "Cortex-M0+"}

# The operations a program calls: the entry points of the stack search.
PUBLIC_OPERATIONS = [
    "disk_read_sector", "disk_write_sector", "vol_format_if_blank", "fs_init", "vol_get_info",
    "dir_make", "file_create", "file_delete", "dir_remove", "file_rename", "dir_change",
    "dir_list_next", "walk_next", "file_find", "file_open", "file_close", "file_seek",
    "file_read", "file_write", "file_size", "fs_use_file_windows",
]

# Symbols that mean the heap or stdio came in.
FORBIDDEN = re.compile(
    r"^(malloc|free|calloc|realloc|memalign|_malloc_r|_free_r|_calloc_r|_realloc_r|_sbrk|_sbrk_r|sbrk"
    r"|_Znw.*|_Zna.*|_Zdl.*|_Zda.*"
    r"|.*printf.*|puts|_puts_r|putchar|fputs|fputc|fwrite|_fwrite_r|fflush|_fflush_r|fopen|fclose"
    r"|__sfvwrite.*|__swbuf.*|__swsetup.*|__sinit|__smakebuf.*|_impure_ptr|_impure_data|stdout|stderr"
    r"|_write|_write_r|__cxa_.*exception.*|__gxx_personality.*|_Unwind_.*)$")


def tool(name):
    return "arm-none-eabi-" + name


def run(args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def section_kind(name):
    if name.startswith(".text") or name.startswith(".glue") or name.startswith(".vfp11"):
        return "text"
    if name.startswith(".rodata"):
        return "rodata"
    if name.startswith(".data"):
        return "data"
    if name.startswith(".bss") or name == "COMMON":
        return "bss"
    return None


def map_sizes(map_path, archive):
    """Sizes by kind of the input sections the link kept from `archive`."""
    sizes = {"text": 0, "rodata": 0, "data": 0, "bss": 0}
    with open(map_path) as f:
        lines = f.read().split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith("Linker script and memory map"))
    pending = None
    entry = re.compile(r"^\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(\S.*)$")
    for line in lines[start:]:
        if pending is not None:
            m = entry.match(line)
            name, pending = pending, None
            if m:
                add_section(sizes, name, int(m.group(2), 16), m.group(3), archive)
            continue
        m = re.match(r"^ (\.\S+|COMMON)(\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(\S.*))?$", line)
        if not m:
            continue
        if m.group(2) is None:
            pending = m.group(1)
        else:
            add_section(sizes, m.group(1), int(m.group(4), 16), m.group(5), archive)
    return sizes


def add_section(sizes, name, size, source, archive):
    kind = section_kind(name)
    if kind is not None and os.path.basename(source).startswith(archive + "("):
        sizes[kind] += size


def archive_sizes(archive_path):
    """text (rodata included, as size counts it), data, bss of every object."""
    totals = run([tool("size"), "-t", archive_path]).strip().split("\n")[-1].split()
    return {"text": int(totals[0]), "data": int(totals[1]), "bss": int(totals[2])}


def forbidden_symbols(elf):
    found = []
    for line in run([tool("nm"), elf]).split("\n"):
        parts = line.split()
        if len(parts) >= 2 and FORBIDDEN.match(parts[-1]) and parts[-2] not in ("U", "w"):
            found.append(parts[-1])
    return found


# ---- the call graph -------------------------------------------------------

NODE = re.compile(r'^node: \{ title: "([^"]+)" label: "([^"]*)"')
EDGE = re.compile(r'^edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
FRAME = re.compile(r"\\n(\d+) bytes \((static|dynamic[^)]*)\)")


class CallGraph:
    def __init__(self):
        self.frame = {}      # title -> bytes
        self.dynamic = set()  # titles whose frame is not static
        self.label = {}
        self.calls = {}      # title -> set of titles

    def read(self, ci_path):
        with open(ci_path) as f:
            for line in f:
                m = NODE.match(line)
                if m:
                    title, label = m.group(1), m.group(2)
                    frame = FRAME.search(label)
                    if frame:
                        self.frame[title] = int(frame.group(1))
                        if frame.group(2) != "static":
                            self.dynamic.add(title)
                        self.label[title] = label.split("\\n")[0]
                    continue
                m = EDGE.match(line)
                if m:
                    self.calls.setdefault(m.group(1), set()).add(m.group(2))

    def find(self, operation):
        """The node of a public operation, by its unqualified name."""
        pattern = re.compile(r"fat16::%s\(" % re.escape(operation))
        return [t for t, label in self.label.items() if pattern.search(label)]


def runtime_frames(elf):
    """Frames of functions the image holds without stack figures (the C
    runtime's), read off their first instructions: pushed registers and an
    explicit `sub sp`."""
    frames = {}
    aliases = {}
    for line in run([tool("nm"), elf]).split("\n"):
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwW":
            aliases.setdefault(int(parts[0], 16) & ~1, []).append(parts[2])
    text = run([tool("objdump"), "-d", "--no-show-raw-insn", elf])
    current, seen = None, 0
    for line in text.split("\n"):
        m = re.match(r"^([0-9a-f]+) <([^>]+)>:$", line)
        if m:
            current, seen = m.group(2), 0
            frames[current] = 0
            names = aliases.get(int(m.group(1), 16), [])
            continue
        if current is None or seen >= 8:
            continue
        m = re.match(r"^\s+[0-9a-f]+:\s+(\S+)\s+(.*)$", line)
        if not m:
            continue
        seen += 1
        op, args = m.group(1), m.group(2)
        if op.startswith("push") or (op.startswith("stmdb") and args.startswith("sp!")):
            frames[current] += 4 * register_count(args)
        elif op.startswith("sub") and re.match(r"sp, (sp, )?#\d+", args):
            frames[current] += int(re.search(r"#(\d+)", args).group(1))
        for alias in names:
            frames[alias] = frames[current]
    return frames


def register_count(args):
    regs = re.search(r"\{([^}]*)\}", args)
    if not regs:
        return 0
    count = 0
    for part in regs.group(1).split(","):
        part = part.strip()
        m = re.match(r"r(\d+)-r(\d+)", part)
        count += int(m.group(2)) - int(m.group(1)) + 1 if m else 1
    return count


class StackSearch:
    def __init__(self, graph, runtime, indirect):
        self.graph = graph
        self.runtime = runtime
        self.indirect = indirect  # (bytes, description) of an indirect call
        self.memo = {}
        self.unknown = set()
        self.cycle = None

    def depth(self, title, path=()):
        """Deepest stack from entering `title`, and the path that reaches it."""
        if title in self.memo:
            return self.memo[title]
        if title in path:
            self.cycle = path[path.index(title):] + (title,)
            return 0, [title + " (cycle)"]
        if title == "__indirect_call":
            return self.indirect[0], [self.indirect[1]]
        if title in self.graph.frame:
            own = self.graph.frame[title]
        else:
            name = title.split(":")[-1]
            if name not in self.runtime:
                self.unknown.add(name)
            own = self.runtime.get(name, 0)
        best, best_path = 0, []
        for callee in sorted(self.graph.calls.get(title, ())):
            d, p = self.depth(callee, path + (title,))
            if d > best:
                best, best_path = d, p
        result = (own + best, [self.describe(title, own)] + best_path)
        self.memo[title] = result
        return result

    def describe(self, title, own):
        label = self.graph.label.get(title)
        if label is None:
            return "%s %d" % (title.split(":")[-1], own)
        m = re.search(r"([\w:{}~]+)\(", label)
        return "%s %d" % (m.group(1).replace("fat16::", "").replace("{anonymous}::", "") if m else label, own)


def port_depth(graph, runtime, example_dir):
    """The example port's deepest primitive, and its clock hook."""
    port = CallGraph()
    for ci in glob.glob(os.path.join(example_dir, "*.ci")):
        port.read(ci)
    search = StackSearch(port, runtime, (0, ""))
    deepest = (0, "")
    for name in ["ram_disk_read", "ram_disk_write", "example_clock"]:
        for title in [t for t, label in port.label.items() if re.search(r"\b%s\(" % name, label)]:
            d, _ = search.depth(title)
            if d > deepest[0]:
                deepest = (d, "%s %d (port)" % (name, d))
    return deepest


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build_dir", help="the firmware preset's firmware/ build folder")
    parser.add_argument("--paths", action="store_true", help="print each worst path")
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    args = parser.parse_args()
    d = args.build_dir

    failed = False
    for elf in sorted(glob.glob(os.path.join(d, "firmware_*.elf"))):
        bad = forbidden_symbols(elf)
        if bad:
            print("footprint: %s links heap or stdio symbols: %s" % (os.path.basename(elf), " ".join(sorted(set(bad)))),
                  file=sys.stderr)
            failed = True

    rows = []
    paths = []
    for build in BUILDS:
        for core in CORES:
            name = "%s_%s" % (build, core)
            # One library object per core, linked by both builds' images.
            archive = "libfat16_%s.a" % core
            image = os.path.join(d, "firmware_footprint_%s.elf" % name)
            linked = map_sizes(image + ".map", archive)
            whole = archive_sizes(os.path.join(d, archive))

            graph = CallGraph()
            for ci in glob.glob(os.path.join(d, "CMakeFiles", "fat16_%s.dir" % core, "**", "*.ci"), recursive=True):
                graph.read(ci)
            runtime = runtime_frames(image)
            example = os.path.join(d, "firmware_example_%s.elf" % name)
            runtime.update({k: v for k, v in runtime_frames(example).items() if k not in runtime})
            indirect = port_depth(graph, runtime, os.path.join(d, "CMakeFiles", "firmware_example_%s.dir" % name))
            search = StackSearch(graph, runtime, indirect)
            worst = (0, [], "")
            for operation in PUBLIC_OPERATIONS:
                titles = graph.find(operation)
                if not titles:
                    print("footprint: %s: no frame for %s" % (name, operation), file=sys.stderr)
                    failed = True
                for title in titles:
                    depth, path = search.depth(title)
                    if depth > worst[0]:
                        worst = (depth, path, operation)
            # The whole library: the deepest path from any function of it,
            # whoever calls it (operations no program of ours uses included).
            whole_stack = max(search.depth(title)[0] for title in graph.frame)
            if search.cycle:
                print("footprint: %s: the call graph has a cycle: %s" % (name, " -> ".join(search.cycle)),
                      file=sys.stderr)
                failed = True
            dynamic = [graph.label[t] for t in graph.dynamic]
            if dynamic:
                print("footprint: %s: frames of unknown size: %s" % (name, ", ".join(dynamic)), file=sys.stderr)
                failed = True
            rows.append((build, CORE_NAMES[core], linked["text"] + linked["rodata"], linked["data"] + linked["bss"],
                         worst[0], worst[2], whole["text"], whole["data"] + whole["bss"], whole_stack))
            paths.append((name, worst[0], worst[1], sorted(search.unknown)))

    header = ("build", "core", "ROM", "static RAM", "stack", "deepest from", "whole lib ROM", "whole lib RAM",
              "whole lib stack")
    if args.markdown:
        print("| " + " | ".join(header) + " |")
        print("|" + "|".join("---" for _ in header) + "|")
        for r in rows:
            print("| %s | %s | %s | %s | %s | `%s` | %s | %s | %s |" % (
                r[0], r[1], "{:,}".format(r[2]), "{:,}".format(r[3]), "{:,}".format(r[4]), r[5],
                "{:,}".format(r[6]), "{:,}".format(r[7]), "{:,}".format(r[8])))
    else:
        print("%-10s %-11s %7s %11s %7s  %-14s %14s %14s %16s" % header)
        for r in rows:
            print("%-10s %-11s %7d %11d %7d  %-14s %14d %14d %16d" % r)
        print("bytes; ROM = text + rodata, static RAM = data + bss, of the library's objects in an image that calls")
        print("every public operation (--gc-sections); stack = deepest path from a public operation, the port's")
        print("primitives and clock counted as the example RAM disk's; whole lib = every object of the archive,")
        print("and the deepest path from any of its functions")
    if args.paths:
        for name, depth, path, unknown in paths:
            print("\n%s: %d bytes: %s" % (name, depth, " > ".join(path)))
            if unknown:
                print("  (called in the call graph but not in the image, expanded inline: %s)" % ", ".join(unknown))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
