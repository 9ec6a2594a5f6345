#!/usr/bin/env python3
"""Checks that src/ keeps its layers (src/layers.txt): every #include and every module's DEPS runs
to the file's own layer or one below, every source file is in a layer, and a module that includes
the header of another module links it (directly or through its DEPS), header-only uses included.

    scripts/check-layers.py            checks the tree this script is in
    scripts/check-layers.py --root DIR checks the tree at DIR (its src/ and src/layers.txt)

Names each include and each DEPS entry that runs up a layer, each file that no layer holds, and each
include of a module that the including module does not link.
Exit status: 0 when the tree keeps its layers, 1 when it does not, 2 for a usage error or an
unreadable layer table.
"""
import os
import re
import sys

SOURCE_EXTENSIONS = (".h", ".cpp", ".h.in")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
# trel_module(NAME x SOURCES ... DEPS ...), add_library / add_executable (name sources...) and
# target_link_libraries(name [PUBLIC|PRIVATE|INTERFACE] deps...).
CALL = re.compile(r"\b(trel_module|add_library|add_executable|target_link_libraries)\s*\(([^)]*)\)", re.S)
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "STATIC", "SHARED", "OBJECT"}


def strip_extension(path):
    for ext in SOURCE_EXTENSIONS:
        if path.endswith(ext):
            return path[: -len(ext)]
    return os.path.splitext(path)[0]


class Layers:
    def __init__(self, table_path):
        self.names = []  # bottom first
        self.folders = []  # (folder, index)
        self.modules = {}  # module path -> index
        with open(table_path, encoding="utf-8") as table:
            for number, line in enumerate(table, 1):
                line = line.split("#", 1)[0].split()
                if not line:
                    continue
                if len(line) < 2:
                    raise ValueError(f"{table_path}:{number}: a layer needs a name and what it holds")
                index = len(self.names)
                self.names.append(line[0])
                for entry in line[1:]:
                    if entry.endswith("/"):
                        self.folders.append((entry, index))
                    elif entry in self.modules:
                        raise ValueError(f"{table_path}:{number}: {entry} is in two layers")
                    else:
                        self.modules[entry] = index

    def of(self, path):
        """The layer index of a path under src/, or None when no layer holds it."""
        module = strip_extension(path)
        if module in self.modules:
            return self.modules[module]
        best = None
        for folder, index in self.folders:
            if path.startswith(folder) and (best is None or len(folder) > len(best[0])):
                best = (folder, index)
        return None if best is None else best[1]


def source_files(src):
    for folder, _, files in os.walk(src):
        for name in files:
            if name.endswith(SOURCE_EXTENSIONS):
                yield os.path.relpath(os.path.join(folder, name), src)


def check_includes(src, layers, faults):
    for path in sorted(source_files(src)):
        own = layers.of(path)
        if own is None:
            faults.append(f"src/{path}: in no layer of src/layers.txt")
            continue
        with open(os.path.join(src, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for match in INCLUDE.finditer(text):
            included = match.group(1)
            # The include root is src/; a name next to the including file is its own folder's.
            for candidate in (included, os.path.normpath(os.path.join(os.path.dirname(path), included))):
                if os.path.isfile(os.path.join(src, candidate)):
                    break
            else:
                continue  # generated or outside src/
            theirs = layers.of(candidate)
            if theirs is not None and theirs > own:
                line = text.count("\n", 0, match.start()) + 1
                faults.append(
                    f"src/{path}:{line}: includes {candidate} (layer {layers.names[theirs]}) "
                    f"from the lower layer {layers.names[own]}")


def check_deps(root, src, layers, faults):
    targets = {}  # name -> (layer index, CMakeLists path)
    module_sources = {}  # name -> its source paths under src/
    links = []  # (CMakeLists path, target, deps)
    for folder, _, files in os.walk(src):
        if "CMakeLists.txt" not in files:
            continue
        cmake = os.path.join(folder, "CMakeLists.txt")
        with open(cmake, encoding="utf-8") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        relative = os.path.relpath(folder, src)
        for call, body in CALL.findall(text):
            words = body.split()
            if not words:
                continue
            if call == "trel_module":
                parts, key = {"NAME": [], "SOURCES": [], "DEPS": []}, None
                for word in words:
                    if word in parts:
                        key = word
                    elif key:
                        parts[key].append(word)
                name, sources, deps = parts["NAME"][0], parts["SOURCES"], parts["DEPS"]
            elif call == "target_link_libraries":
                links.append((cmake, words[0], [w for w in words[1:] if w not in KEYWORDS]))
                continue
            else:
                name, sources, deps = words[0], [w for w in words[1:] if w not in KEYWORDS], []
            found = set()
            paths = [os.path.normpath(os.path.join(relative, source)) for source in sources]
            for path in paths:
                layer = layers.of(path)
                if layer is None:
                    faults.append(f"{os.path.relpath(cmake, root)}: {name}: {path} is in no layer of src/layers.txt")
                else:
                    found.add(layer)
            if len(found) > 1:
                faults.append(f"{os.path.relpath(cmake, root)}: {name}: its sources are in more than one layer "
                              f"({', '.join(layers.names[i] for i in sorted(found))})")
            if found:
                targets[name] = (max(found), cmake)
                module_sources[name] = paths
                links.append((cmake, name, deps))
    linked = {}  # name -> the modules it links, directly or through their DEPS
    for cmake, name, deps in links:
        if name not in targets:
            continue
        linked.setdefault(name, set()).update(dep for dep in deps if dep in targets)
        own = targets[name][0]
        for dep in deps:
            if dep in targets and targets[dep][0] > own:
                faults.append(f"{os.path.relpath(cmake, root)}: {name} (layer {layers.names[own]}) links {dep} "
                              f"(layer {layers.names[targets[dep][0]]}), a higher layer")
    check_linked(src, module_sources, linked, faults)


def check_linked(src, sources, linked, faults):
    """A module's files include the headers of modules that it links (a header with a source of its
    own is its module's; a header without one belongs to no module and is not checked)."""
    owner = {}
    for name, paths in sources.items():
        for path in paths:
            owner[strip_extension(path) + ".h"] = name
    reach = {}

    def reached(name):
        if name not in reach:
            reach[name] = {name}
            for dep in linked.get(name, ()):
                reach[name] |= reached(dep)
        return reach[name]

    for name, paths in sorted(sources.items()):
        files = sorted(set(paths) | {strip_extension(path) + ".h" for path in paths})
        for path in files:
            full = os.path.join(src, path)
            if not os.path.isfile(full):
                continue
            with open(full, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for match in INCLUDE.finditer(text):
                theirs = owner.get(match.group(1))
                if theirs and theirs not in reached(name):
                    line = text.count("\n", 0, match.start()) + 1
                    faults.append(f"src/{path}:{line}: {name} includes {match.group(1)} of {theirs}, which it does "
                                  "not link (DEPS)")


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if argv[1:2] == ["--root"] and len(argv) == 3:
        root = argv[2]
    elif len(argv) != 1:
        print(f"usage: {argv[0]} [--root DIR]", file=sys.stderr)
        return 2
    src = os.path.join(root, "src")
    try:
        layers = Layers(os.path.join(src, "layers.txt"))
    except (OSError, ValueError) as error:
        print(f"check-layers: {error}", file=sys.stderr)
        return 2
    faults = []
    check_includes(src, layers, faults)
    check_deps(root, src, layers, faults)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-layers: {len(faults)} includes or links against the layers (src/layers.txt) or the "
              "DEPS", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
