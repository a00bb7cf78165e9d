#!/usr/bin/env python3
"""Checks the includes of every component against what its CMakeLists declares.

    check_layout.py LAYOUT_JSON

LAYOUT_JSON is written by CMake (quorvel_layout_test in cmake/Quorvel.cmake): one entry per
component with its folder and the targets given to quorvel_component and quorvel_program.

Each file may include its own component, the standard library, and what its part of the
component links:

    include/             the PUBLIC_DEPENDS (a public header reaches every user)
    src/                 PUBLIC_DEPENDS and PRIVATE_DEPENDS
    testing/             PUBLIC_DEPENDS and TESTING_DEPENDS, GoogleTest
    tests/ bench/ fuzz/  all of the above, TEST_DEPENDS, the component's own test support,
                         GoogleTest (tests), Google Benchmark (bench)
    main.cpp             PUBLIC_DEPENDS and the program's own libraries

and the declared components must point the one way the layout allows (COMPONENT_LEVELS).
Operating-system headers, and string literals naming a platform's folders in include/ and
src/, are refused in the portable components (PORTABLE); above them, operating-system headers
are refused in the code (include/, src/, main.cpp) of every component but sys (PLATFORM).

A component that declares ROOMS is laid out in them: every file of src/ and of
include/quorvel/<component>/ lies in a declared room (the longest one its folder starts with),
tests/ mirrors the rooms (files at its top are test support shared by several rooms, tests/programs/
holds programs that tests start), an include from one room into another follows a declared
direction (directions are transitive), the directions have no cycle, and the component's rooms
table in ARCHITECTURE.md names exactly the declared rooms, each of which exists.

Prints one line per fault and exits 1 when there is any.
"""

import json
import re
import sys
from pathlib import Path

# Components from the bottom up. A library may depend on components of lower levels only;
# tests, benchmarks and fuzz targets may also use components of their own level (a test-only
# link makes no cycle between the libraries), except that programs never use each other.
COMPONENT_LEVELS = [
    ["base"],
    ["sys", "crypto"],
    ["proto", "transport"],
    # The local pipes' frames and messages, which the shared device code speaks to the
    # programs of this computer.
    ["ip"],
    ["mesh", "web"],
    # Pieces of programs, used by the programs.
    ["account", "screen"],
    # Programs: they meet only at run time.
    ["agent", "control", "desktop", "net", "network", "relay"],
]

# Pairs that the levels allow but the layout does not.
FORBIDDEN_DEPENDENCIES = set()

# Components that are portable C++: no operating-system header anywhere in them, and no
# folder of a platform spelled out in their code (include/, src/). What calls the operating
# system, or knows where it keeps things, lives in quorvel-sys.
PORTABLE = {"base", "crypto", "proto"}
# The platform layer. The libraries and programs above it reach the operating system through
# it: no operating-system header in their include/, src/ or main.cpp either (their tests and
# test support may set a scene with one).
PLATFORM = "sys"

# Third-party headers: how an include starts, and the targets any of which provides it. The
# first matching row counts.
OPENSSL_SSL_HEADERS = ("ssl.h", "ssl2.h", "ssl3.h", "tls1.h", "dtls1.h", "srtp.h", "sslerr.h",
                       "sslerr_legacy.h", "quic.h")
THIRD_PARTY = (
    [("openssl/" + name, {"OpenSSL::SSL"}) for name in OPENSSL_SSL_HEADERS] + [
        ("openssl/", {"OpenSSL::Crypto", "OpenSSL::SSL"}),
        ("boost/url", {"Boost::url"}),
        ("boost/", {"Boost::headers", "Boost::url"}),
        ("fmt/", {"fmt::fmt"}),
        ("spdlog/", {"spdlog::spdlog"}),
        ("ngtcp2/", {"PkgConfig::NGTCP2"}),
        ("ldns/", {"PkgConfig::LDNS"}),
        ("miniupnpc/", {"PkgConfig::MINIUPNPC"}),
        ("natpmp.h", {"natpmp::natpmp"}),
        ("SQLiteCpp/", {"SQLiteCpp"}),
        ("sqlite3.h", {"SQLiteCpp"}),
        ("nlohmann/", {"nlohmann_json::nlohmann_json"}),
        ("unicode/", {"PkgConfig::ICU"}),
        ("CLI/", {"CLI11::CLI11"}),
        ("sodium.h", {"PkgConfig::SODIUM"}),
        ("sodium/", {"PkgConfig::SODIUM"}),
        ("zlib.h", {"ZLIB::ZLIB"}),
        ("zstd.h", {"PkgConfig::ZSTD"}),
        ("turbojpeg.h", {"PkgConfig::TURBOJPEG"}),
        ("zstd_errors.h", {"PkgConfig::ZSTD"}),
        ("toml++/", {"PkgConfig::TOMLPLUSPLUS"}),
        ("libserialport.h", {"PkgConfig::SERIALPORT"}),
        ("libunwind.h", {"PkgConfig::UNWIND"}),
        ("curl/", {"CURL::libcurl"}),
        ("imgui", {"ImGui::ImGui"}),
        ("backends/imgui_impl_", {"ImGui::ImGui"}),
        ("GLFW/", {"ImGui::ImGui"}),
        ("GL/", {"ImGui::ImGui"}),
        ("spng.h", {"PkgConfig::SPNG"}),
        ("md4c.h", {"PkgConfig::MD4C"}),
        ("ft2build.h", {"PkgConfig::FREETYPE"}),
        ("fontconfig/", {"PkgConfig::FONTCONFIG"}),
        ("gtk/", {"PkgConfig::GTK3"}),
        ("glib", {"PkgConfig::GTK3", "PkgConfig::LIBNOTIFY"}),
        ("gio/", {"PkgConfig::GTK3", "PkgConfig::LIBNOTIFY"}),
        ("libnotify/", {"PkgConfig::LIBNOTIFY"}),
        ("libayatana-appindicator/", {"PkgConfig::APPINDICATOR"}),
        ("gtest/", {"GTest::gtest", "GTest::gmock", "GTest::gtest_main"}),
        ("gmock/", {"GTest::gmock"}),
        ("benchmark/", {"benchmark::benchmark"}),
        # libFuzzer's helper header comes with clang.
        ("fuzzer/", {"libFuzzer"}),
    ])

# The standard libraries of C++ and C.
STANDARD = set("""
algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex concepts
condition_variable coroutine deque exception execution expected filesystem format forward_list
fstream functional future initializer_list iomanip ios iosfwd iostream istream iterator latch
limits list locale map memory memory_resource mutex new numbers numeric optional ostream print
queue random ranges ratio regex scoped_allocator semaphore set shared_mutex source_location
span spanstream sstream stack stacktrace stdexcept stop_token streambuf string string_view
syncstream system_error thread tuple type_traits typeindex typeinfo unordered_map
unordered_set utility valarray variant vector version
cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath csetjmp csignal cstdarg
cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype
assert.h ctype.h errno.h float.h inttypes.h limits.h locale.h math.h setjmp.h stdarg.h
stddef.h stdint.h stdio.h stdlib.h string.h time.h uchar.h wchar.h wctype.h
""".split())

# The compiler's own headers (SIMD intrinsics, CPU feature queries, the C++ ABI's demangler).
COMPILER = {"cxxabi.h", "immintrin.h", "x86intrin.h", "emmintrin.h", "smmintrin.h", "tmmintrin.h",
            "wmmintrin.h", "nmmintrin.h", "cpuid.h"}

# Headers of the operating system and its C library beyond the C standard.
OPERATING_SYSTEM_PREFIXES = ("sys/", "arpa/", "netinet/", "net/", "linux/", "asm/", "bits/",
                             "security/", "X11/", "systemd/")
OPERATING_SYSTEM = {"unistd.h", "fcntl.h", "poll.h", "pwd.h", "grp.h", "sched.h", "pthread.h",
                    "dirent.h", "netdb.h", "ifaddrs.h", "termios.h", "pty.h", "utmp.h",
                    "dlfcn.h", "malloc.h", "spawn.h", "syslog.h", "signal.h", "semaphore.h",
                    "execinfo.h", "endian.h", "byteswap.h", "libgen.h", "fnmatch.h", "glob.h",
                    "shadow.h", "mntent.h", "err.h", "features.h", "ucontext.h", "link.h"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# A string literal that starts with a folder of a platform: "/var/lib", "/etc/ssl", ...
PLATFORM_PATH = re.compile(r'"(/(?:etc|var|usr|opt|srv|run|proc|sys|dev|home|tmp|Users|Library|'
                           r'Applications|System)(?:/[^"]*)?)"')
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}


def component_of(target):
    """The component a quorvel target names, and whether it is the test support."""
    match = re.fullmatch(r"quorvel::([a-z]+)", target) or re.fullmatch(
        r"quorvel-([a-z]+)", target)
    if match:
        return match.group(1), False
    match = re.fullmatch(r"quorvel-([a-z]+)-testing", target)
    if match:
        return match.group(1), True
    return None


def level_of(name):
    for level, names in enumerate(COMPONENT_LEVELS):
        if name in names:
            return level
    return None


def may_depend(user, used, test_only):
    if (user, used) in FORBIDDEN_DEPENDENCIES:
        return False
    user_level, used_level = level_of(user), level_of(used)
    if user_level is None or used_level is None:
        return False
    if used == user:
        return test_only
    same_level_allowed = test_only and user not in COMPONENT_LEVELS[-1]
    return used_level < user_level or (same_level_allowed and used_level == user_level)


class Rooms:
    """The rooms a component declares, as "room" or "room:used,used"."""

    def __init__(self, declared):
        self.uses = {}
        self.faults = []
        for item in declared:
            room, _, used = item.partition(":")
            room = room.strip("/")
            if room in self.uses:
                self.faults.append(f"room {room} is declared twice")
            self.uses[room] = {name.strip("/") for name in used.split(",") if name}
        for room, used in self.uses.items():
            for name in sorted(used - set(self.uses)):
                self.faults.append(f"room {room} uses {name}, which is not a declared room")
            if room in used:
                self.faults.append(f"room {room} names itself among the rooms it uses")
        self.reachable = {room: self.closure(room) for room in self.uses}
        self.check_cycles()

    def closure(self, room):
        seen, todo = set(), list(self.uses.get(room, ()))
        while todo:
            name = todo.pop()
            if name not in seen and name in self.uses:
                seen.add(name)
                todo.extend(self.uses[name])
        seen.discard(room)
        return seen

    def check_cycles(self):
        state = {}
        reported = set()

        def visit(room, path):
            state[room] = "open"
            for name in sorted(self.uses[room] & set(self.uses)):
                if state.get(name) == "open":
                    cycle = path[path.index(name):] + [name]
                    key = frozenset(cycle)
                    if key not in reported:
                        reported.add(key)
                        self.faults.append("the rooms' directions make a cycle: "
                                           + " -> ".join(cycle))
                elif name not in state:
                    visit(name, path + [name])
            state[room] = "done"

        for room in sorted(self.uses):
            if room not in state:
                visit(room, [room])

    def room_of(self, folder):
        """The longest declared room that the folder (relative, "/"-separated) lies in."""
        folder = folder.strip("/")
        best = None
        for room in self.uses:
            if folder == room or folder.startswith(room + "/"):
                if best is None or len(room) > len(best):
                    best = room
        return best

    def may_include(self, user, used):
        return user == used or used in self.reachable[user]


def rooms_table(architecture, component_folder):
    """The rooms that ARCHITECTURE.md's table for a component names, or None without one.

    The table follows a heading "### <component folder>" and names each room as `room/` in its
    first column."""
    if not architecture.is_file():
        return None
    rooms, inside = None, False
    for line in architecture.read_text().splitlines():
        if line.startswith("#"):
            inside = line.strip() == f"### {component_folder}"
            if inside:
                rooms = []
            continue
        if inside and line.startswith("|"):
            first = line.strip("|").split("|")[0].strip()
            match = re.fullmatch(r"`([^`]+)`", first)
            if match:
                rooms.append(match.group(1).strip("/"))
    return rooms


class Layout:
    def __init__(self, entries):
        self.entries = {entry["name"]: entry for entry in entries}
        self.faults = []
        self.rooms = {entry["name"]: Rooms(entry["rooms"]) for entry in entries
                      if entry.get("rooms")}
        # Where a quorvel header may come from: include folder -> providing target.
        self.providers = []
        for entry in entries:
            folder = Path(entry["folder"])
            name = entry["name"]
            self.providers.append((folder / "include", f"quorvel-{name}"))
            self.providers.append((folder / "testing" / "include", f"quorvel-{name}-testing"))
            self.providers.append((folder / "bench-support" / "include", "quorvel-bench-main"))

    def fault(self, path, line, text):
        self.faults.append(f"{path}:{line}: {text}")

    def check_dependencies(self, entry):
        """The declared components against the allowed direction."""
        name = entry["name"]
        folder = Path(entry["folder"])
        cmake = folder.relative_to(folder.parent) / "CMakeLists.txt"
        for kind in ("public", "private", "test", "testing", "program"):
            for target in entry[kind]:
                found = component_of(target)
                if not found:
                    continue
                used, is_testing = found
                test_only = kind in ("test", "testing")
                if is_testing and not test_only:
                    self.fault(cmake, 1, f"{name} links {target} outside its tests")
                elif not may_depend(name, used, test_only):
                    where = "its tests use" if test_only else "it depends on"
                    self.fault(cmake, 1, f"{name} may not depend on {used}, but {where} "
                               f"{target}: components depend downwards only "
                               f"(see COMPONENT_LEVELS in {Path(__file__).name})")

    def allowed_targets(self, entry, part):
        own = f"quorvel-{entry['name']}"
        public = set(entry["public"]) | {own}
        if part == "include":
            return public
        if part == "src":
            return public | set(entry["private"])
        if part == "main":
            return public | set(entry["program"])
        if part == "testing":
            return public | set(entry["testing"]) | {own + "-testing", "GTest::gtest"}
        tests = (public | set(entry["private"]) | set(entry["test"]) | set(entry["testing"])
                 | {own + "-testing"})
        if part == "tests":
            return tests | {"GTest::gtest", "GTest::gmock", "GTest::gtest_main"}
        if part == "bench":
            return tests | {"benchmark::benchmark", "quorvel-bench-main"}
        if part == "fuzz":
            return tests | {"libFuzzer"}
        raise ValueError(part)

    def provider_of(self, header):
        for folder, target in self.providers:
            if (folder / header).is_file():
                return target
        return None

    @staticmethod
    def names(target):
        """quorvel::x and quorvel-x are the same library."""
        found = component_of(target)
        if found and not found[1]:
            return {f"quorvel-{found[0]}", f"quorvel::{found[0]}"}
        return {target}

    def is_allowed(self, target, allowed):
        allowed_names = set()
        for item in allowed:
            allowed_names |= self.names(item)
            # A component's test support brings the component with it.
            found = component_of(item)
            if found and found[1]:
                allowed_names |= self.names(f"quorvel-{found[0]}")
        return bool(self.names(target) & allowed_names)

    def check_rooms(self, entry, rooms):
        """What a component that declares rooms must show as a whole."""
        folder = Path(entry["folder"])
        cmake = folder.relative_to(folder.parent) / "CMakeLists.txt"
        for text in rooms.faults:
            self.fault(cmake, 1, text)
        public = folder / "include" / "quorvel" / entry["name"]
        for room in sorted(rooms.uses):
            if not (folder / "src" / room).is_dir() and not (public / room).is_dir():
                self.fault(cmake, 1, f"room {room} is declared, but neither src/{room}/ nor "
                           f"include/quorvel/{entry['name']}/{room}/ exists")
        architecture = folder.parent / "ARCHITECTURE.md"
        table = rooms_table(architecture, folder.name)
        if table is None:
            self.fault(Path("ARCHITECTURE.md"), 1, f"has no rooms table for {folder.name} "
                       f"(a heading \"### {folder.name}\" and a table naming each room)")
            return
        for room in sorted(set(table) - set(rooms.uses)):
            self.fault(Path("ARCHITECTURE.md"), 1, f"the rooms table of {folder.name} names "
                       f"{room}, which {cmake} does not declare")
        for room in sorted(set(rooms.uses) - set(table)):
            self.fault(Path("ARCHITECTURE.md"), 1, f"the rooms table of {folder.name} leaves "
                       f"out its room {room}")

    def room_of_file(self, entry, part, path):
        """The room a file of the component lies in, "" for a file that needs none, or None."""
        rooms = self.rooms.get(entry["name"])
        folder = Path(entry["folder"])
        if part == "src":
            base = folder / "src"
        elif part == "include":
            base = folder / "include" / "quorvel" / entry["name"]
        elif part == "tests":
            base = folder / "tests"
        else:
            return ""
        try:
            relative = path.parent.relative_to(base).as_posix()
        except ValueError:
            return None
        if relative == ".":
            return "" if part == "tests" else None
        if part == "tests" and (relative == "programs" or relative.startswith("programs/")):
            return ""
        return rooms.room_of(relative)

    def check_room_of_file(self, entry, part, path, relative):
        room = self.room_of_file(entry, part, path)
        if room is None and part == "tests":
            self.fault(relative, 1, f"lies in a folder of tests/ that mirrors no room: tests "
                       f"of quorvel-{entry['name']} live in the folder of the room they test, "
                       f"or at the top of tests/ when several rooms share them")
        elif room is None:
            where = {"src": "src/", "include": f"include/quorvel/{entry['name']}/"}[part]
            self.fault(relative, 1, f"lies in no room of {where}: each file of "
                       f"quorvel-{entry['name']} lives in a folder that ROOMS declares")
        return room

    def check_room_direction(self, entry, part, path, relative, number, header, target):
        """An include from one room into another follows a declared direction."""
        rooms = self.rooms.get(entry["name"])
        if rooms is None or part not in ("src", "include"):
            return
        user = self.room_of_file(entry, part, path)
        folder = Path(entry["folder"])
        used = None
        for candidate_part in ("src", "include"):
            used = self.room_of_file(entry, candidate_part, target)
            if used is not None:
                break
        if not user or not used or rooms.may_include(user, used):
            return
        self.fault(relative, number, f'room {user} includes "{header}" of room {used}, a '
                   f"direction {folder.name}/CMakeLists.txt's ROOMS does not declare")

    def check_file(self, entry, part, path):
        folder = Path(entry["folder"])
        name = entry["name"]
        allowed = self.allowed_targets(entry, part)
        if name in self.rooms and part in ("src", "include", "tests"):
            self.check_room_of_file(entry, part, path, path.relative_to(folder.parent))
        declared_in = {
            "include": "PUBLIC_DEPENDS",
            "src": "PUBLIC_DEPENDS or PRIVATE_DEPENDS",
            "testing": "PUBLIC_DEPENDS or TESTING_DEPENDS",
            "main": "PUBLIC_DEPENDS or quorvel_program",
        }.get(part, "its dependencies or TEST_DEPENDS")
        relative = path.relative_to(folder.parent)
        for number, text in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(text)
            if not match:
                self.check_platform_path(entry, part, relative, number, text)
                continue
            header = match.group(2)
            if header.startswith("quorvel/"):
                provider = self.provider_of(header)
                if provider == f"quorvel-{name}":
                    self.check_room_direction(entry, part, path, relative, number, header,
                                              folder / "include" / header)
                if provider is None:
                    self.fault(relative, number, f'"{header}" is in no component\'s include '
                               f"folders")
                elif not self.is_allowed(provider, allowed):
                    self.fault(relative, number, f'includes "{header}" of {provider}, which '
                               f"{name}'s CMakeLists does not declare for {part} "
                               f"({declared_in})")
            elif match.group(1) == '"':
                self.check_local(entry, part, path, relative, number, header)
            else:
                self.check_system(entry, part, allowed, declared_in, relative, number, header)

    def check_platform_path(self, entry, part, relative, number, text):
        if entry["name"] not in PORTABLE or part not in ("include", "src"):
            return
        for found in PLATFORM_PATH.finditer(text):
            self.fault(relative, number, f'names the platform\'s folder "{found.group(1)}" in '
                       f"quorvel-{entry['name']}, which is portable C++: where the operating "
                       f"system keeps things is quorvel-sys's to say")

    def check_local(self, entry, part, path, relative, number, header):
        """A quoted include of a header beside the file or in the component's src/."""
        folder = Path(entry["folder"]).resolve()
        if part in ("include", "testing"):
            self.fault(relative, number, f'includes "{header}": headers others include '
                       f"name each other by their quorvel/<component>/ path")
            return
        candidates = [path.parent / header]
        if part in ("src", "tests", "bench", "fuzz"):
            candidates.append(folder / "src" / header)
        for candidate in candidates:
            if candidate.is_file():
                if folder not in candidate.resolve().parents:
                    self.fault(relative, number, f'includes "{header}" from outside '
                               f"quorvel-{entry['name']}: use that component's public headers")
                else:
                    self.check_room_direction(entry, part, path, relative, number, header,
                                              Path(entry["folder"]) / candidate.resolve()
                                              .relative_to(folder))
                return
        self.fault(relative, number, f'"{header}" is neither beside it nor in src/')

    def check_system(self, entry, part, allowed, declared_in, relative, number, header):
        name = entry["name"]
        for start, targets in THIRD_PARTY:
            if header.startswith(start):
                if not targets & allowed:
                    needs = " or ".join(sorted(targets))
                    self.fault(relative, number, f"includes <{header}>, which needs {needs}; "
                               f"{name}'s CMakeLists does not declare it for {part} "
                               f"({declared_in})")
                return
        if header in STANDARD or header in COMPILER:
            return
        if header in OPERATING_SYSTEM or header.startswith(OPERATING_SYSTEM_PREFIXES):
            if name in PORTABLE:
                self.fault(relative, number, f"includes <{header}>, an operating-system "
                           f"header, in quorvel-{name}, which is portable C++: what calls the "
                           f"operating system lives in quorvel-sys")
            elif name != PLATFORM and part in ("include", "src", "main"):
                self.fault(relative, number, f"includes <{header}>, an operating-system "
                           f"header, in the code of quorvel-{name}: what calls the operating "
                           f"system lives in quorvel-sys")
            return
        self.fault(relative, number, f"includes <{header}>, which {Path(__file__).name} "
                   f"does not know: add it to THIRD_PARTY with the target that provides it")

    def check(self):
        for entry in self.entries.values():
            if level_of(entry["name"]) is None:
                self.fault(Path(Path(entry["folder"]).name) / "CMakeLists.txt", 1,
                           f"component {entry['name']} has no place in COMPONENT_LEVELS")
                continue
            self.check_dependencies(entry)
            if entry["name"] in self.rooms:
                self.check_rooms(entry, self.rooms[entry["name"]])
            folder = Path(entry["folder"])
            parts = [("include", folder / "include"), ("src", folder / "src"),
                     ("testing", folder / "testing"), ("tests", folder / "tests"),
                     ("bench", folder / "bench"), ("fuzz", folder / "fuzz"),
                     ("bench", folder / "bench-support")]
            for part, root in parts:
                for path in sorted(root.rglob("*")) if root.is_dir() else []:
                    if path.suffix in SOURCE_SUFFIXES and path.is_file():
                        self.check_file(entry, part, path)
            main = folder / "main.cpp"
            if main.is_file():
                self.check_file(entry, "main", main)
        return self.faults


def main(argv):
    if len(argv) != 2:
        print("usage: check_layout.py LAYOUT_JSON", file=sys.stderr)
        return 2
    entries = json.loads(Path(argv[1]).read_text())
    faults = Layout(entries).check()
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} layout faults", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
