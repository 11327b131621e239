#!/usr/bin/env python3
"""Keeps the commands and paths of README.md and docs/ true to the tree.

Every command in a ```sh block, and every code span that starts with one of
the project's programs, is checked against that program:

- norwix (build/tools/norwix, or the tool's arguments after testbed/run's
  "--"): the command is one of `norwix --help`'s, and each option is in
  `norwix --help` or `norwix COMMAND --help`;
- testbed/run, tools/demo, bench/run-all: each option is in its --help;
  tests/run-sanitizers, tests/run-device-builds, testbed/driver/build:
  each option and step is in the usage at the head of the script;
- cmake: each -DNORWIX_... is a cache variable of the CMake files, each
  --toolchain file exists, each --component is an install component;
- ctest: each alternative of -L/-LE matches a label and of -R/-E a test
  of this build;
- apt-get install: each package is one that .ci/run installs;
- a program of the tree (tests/..., tools/...) exists and is executable.

A code span that is an option alone (`--cached`) must be an option of one of
those programs. A code span that names a file of the tree (src/..., tests/...,
a toolchain file) must name one that exists, and a relative link must lead to
a file that exists and to a heading that it has.

  tests/docs_check.py SOURCE_DIR BUILD_DIR PATH/TO/norwix
"""
import glob
import os
import re
import shlex
import subprocess
import sys

top, build, tool = sys.argv[1:4]
os.chdir(top)
pages = ["README.md"] + sorted(glob.glob("docs/*.md")) + ["bench/README.md", "fuzz/README.md"]
failures = []


def fail(where, what):
    failures.append(f"{where}: {what}")


def run(argv):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       stdin=subprocess.DEVNULL, timeout=60)
    return r.stdout


def words(text):
    return set(re.findall(r"(?<![\w-])-{1,2}[A-Za-z][\w-]*", text)) | set(re.findall(r"[\w.+-]+", text))


def script_head(path):
    """The comment block at the head of a script: its usage."""
    lines = []
    for line in open(path).read().splitlines()[1:]:
        if not line.startswith("#"):
            break
        lines.append(line)
    return "\n".join(lines)


# The programs' own texts.
tool_help = run([tool, "--help"])
tool_commands = set(re.findall(r"^  ([a-z][\w-]*)  ", tool_help.split("Commands:")[1].split("\n\n")[0], re.M))
command_help = {c: run([tool, c, "--help"]) for c in tool_commands if c != "help"}
# The options before the command that take a value: "  -i, --interface NAME".
tool_valued = set()
for short, long in re.findall(r"^ +(?:(-\w), )?(--[\w-]+) [A-Z]", tool_help, re.M):
    tool_valued |= {short, long} - {""}
helps = {
    "testbed/run": run(["testbed/run", "--help"]),
    "tools/demo": run(["tools/demo", "--help"]),
    "bench/run-all": run([sys.executable, "bench/run-all", "--help"]),
    "tests/run-sanitizers": script_head("tests/run-sanitizers"),
    "tests/run-device-builds": script_head("tests/run-device-builds"),
    "testbed/driver/build": script_head("testbed/driver/build"),
}
# Every program takes --help; the linker's options are named in the flags.
all_options = {"--help", "-h"} | words(tool_help) | set().union(*map(words, command_help.values())) | \
    set().union(*map(words, helps.values())) | words(run(["ld", "--help"]))

cmake_text = "\n".join(open(f).read() for f in
                       glob.glob("**/CMakeLists.txt", recursive=True) + glob.glob("cmake/*.cmake"))
cache_vars = set(re.findall(r"option\((\w+)", cmake_text)) | \
    set(re.findall(r"set\((\w+)\s[^)]*\bCACHE\b", cmake_text))
components = set(re.findall(r"COMPONENT (\w+)", cmake_text))
labels = set(run(["ctest", "--test-dir", build, "--print-labels"]).split("\n", 2)[-1].split())
tests = set(re.findall(r"Test +#\d+: (\S+)", run(["ctest", "--test-dir", build, "-N"])))
ci_text = open(".ci/run").read()
ci_packages = set(re.findall(r"[\w.+:-]+", ci_text))


def placeholder(a):
    """SEC, COMMAND, BSSID@CHANNEL: what the reader fills in."""
    return re.fullmatch(r"[A-Z][A-Z0-9_@.]*", a) is not None


def check_options(where, program, args, known):
    known = known | {"--help", "-h"}
    for a in args:
        if a == "--":
            break
        if a.startswith("-") and a not in known:
            fail(where, f"{program}: {a} is not in its help")


def check_tool(where, args):
    """norwix's arguments: options before or after the command."""
    args = [a for a in args if a not in ("...", "|") and not placeholder(a)]
    command = None
    i = 0
    while i < len(args):
        a = args[i]
        if a.startswith("-"):
            name = a.split("=")[0]
            if re.fullmatch(r"-i\w+", name):
                name = "-i"
            known = words(tool_help) | words(command_help.get(command, ""))
            if name not in known:
                fail(where, f"norwix {command or ''}: {a} is not in its help".replace("  ", " "))
            if name in tool_valued:
                i += 1
        elif command is None:
            command = a
            if a not in tool_commands:
                fail(where, f"norwix: '{a}' is not one of its commands")
        i += 1


def check_regex_alternatives(where, what, regex, names):
    body = regex.strip("^$")
    if body.startswith("(") and body.endswith(")"):
        body = body[1:-1]
    for alt in body.split("|"):
        if not any(re.fullmatch(alt, n) for n in names):
            fail(where, f"ctest {what} '{alt}' matches nothing of this build")


def check_command(where, argv):
    while argv and (re.fullmatch(r"\w+=\S*", argv[0]) or argv[0] in ("sudo", "export")):
        argv = argv[1:]
    if not argv:
        return
    program, args = argv[0], argv[1:]
    if re.fullmatch(r"(\.ci|tests|tools|testbed|bench)/[\w./-]+", program) and not os.access(program, os.X_OK):
        fail(where, f"{program} is not an executable of the tree")
    if program in ("norwix", "build/tools/norwix"):
        check_tool(where, args)
    elif program == "testbed/run" or program == "tools/demo":
        check_options(where, program, args, words(helps["testbed/run"]) | words(helps[program]))
        if "--" in args:
            guest = args[args.index("--") + 1:]
            # As the runner has it: what starts with no program of the
            # guest is the tool's.
            if guest[:1] == ["norwix"]:
                check_tool(where, guest[1:])
            elif guest and (guest[0].startswith("-") or guest[0] in tool_commands):
                check_tool(where, guest)
    elif program in helps:
        known = words(helps[program]) | {"--help", "-h"}
        for a in args:
            if a.startswith("-"):
                if a not in known:
                    fail(where, f"{program}: {a} is not in its help")
            elif program.startswith("tests/run-") and re.fullmatch(r"[\w-]+", a) and a not in known:
                fail(where, f"{program}: '{a}' is not a step of its usage")
    elif program == "cmake":
        for i, a in enumerate(args):
            m = re.fullmatch(r"-D(\w+)(?::\w+)?=.*", a)
            if m and not m.group(1).startswith("CMAKE_") and m.group(1) not in cache_vars:
                fail(where, f"cmake: {m.group(1)} is no cache variable of the CMake files")
            if a == "--toolchain" and not os.path.isfile(args[i + 1]):
                fail(where, f"cmake: the toolchain file {args[i + 1]} does not exist")
            if a == "--component" and args[i + 1] not in components:
                fail(where, f"cmake: '{args[i + 1]}' is no install component")
    elif program == "ctest":
        for i, a in enumerate(args[:-1]):
            if a in ("-L", "-LE"):
                check_regex_alternatives(where, "label", args[i + 1], labels)
            if a in ("-R", "-E"):
                check_regex_alternatives(where, "test", args[i + 1], tests)
    elif program == "apt-get" and args[:1] == ["install"]:
        for p in args[1:]:
            if not p.startswith("-") and p not in ci_packages:
                fail(where, f"apt-get install {p}: a package that .ci/run does not install")


def commands_of(line):
    """The simple commands of a shell line: split at && || ; | and ( )."""
    try:
        lex = shlex.shlex(line, posix=True, punctuation_chars=True)
        lex.whitespace_split = True
        tokens = list(lex)
    except ValueError:
        return []
    out, cur = [], []
    for t in tokens:
        if t and set(t) <= set("&|;()<>"):
            out.append(cur)
            cur = []
            if t in (">", "<", ">>", "2>"):
                cur = None
            continue
        if cur is None:   # the target of a redirection
            cur = []
            continue
        cur.append(t)
    out.append(cur or [])
    return [c for c in out if c]


def headings_of(path):
    slugs = set()
    fence = False
    for line in open(path).read().splitlines():
        if line.startswith("```"):
            fence = not fence
        m = re.match(r"(#+) (.*)", line)
        if m and not fence:
            s = re.sub(r"[^\w\- ]", "", m.group(2).lower()).replace(" ", "-")
            slugs.add(s)
    return slugs


project_programs = ("norwix ", "build/tools/norwix", "testbed/run", "tools/demo", "bench/run-all",
                    "tests/run-", "testbed/driver/build", "cmake ", "ctest ")
tree_dirs = ("src/", "tests/", "tools/", "testbed/", "bench/", "cmake/", "docs/", "platform/",
             "host_api/", "examples/", "fuzz/", ".ci/")
checked = 0
def check_prose(where, text):
    """Code spans (a command of the project, an option, a file of the tree)
    and relative links of a paragraph."""
    global checked
    for span in re.findall(r"`([^`]+)`", text):
        if span.startswith(project_programs) or span.startswith("sudo build/"):
            for cmd in commands_of(re.sub(r"[\[\]]", " ", span)):
                check_command(where, cmd)
                checked += 1
        elif re.fullmatch(r"--[a-z][\w-]*", span):
            checked += 1
            if span not in all_options:
                fail(where, f"{span} is an option of none of the project's programs")
        elif span.startswith(tree_dirs) or re.fullmatch(r"include/\w+\.h", span):
            path = span.split()[0].rstrip(",.:")
            if re.search(r"[A-Z]{3,}|<|\$", path):   # a placeholder: testbed/aps/NAME/
                continue
            m = re.fullmatch(r"(.*)\{(.*)\}(.*)", path)
            for p in [m.group(1) + x + m.group(3) for x in m.group(2).split(",")] if m else [path]:
                checked += 1
                if not glob.glob(p):
                    fail(where, f"{p} is not in the tree")
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"\w+:", target):
            continue
        path, _, anchor = target.partition("#")
        path = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        checked += 1
        if not os.path.exists(path):
            fail(where, f"the link {target} leads to no file")
        elif anchor and anchor not in headings_of(path):
            fail(where, f"the link {target}: {path} has no heading #{anchor}")


for page in pages:
    fence = None
    joined = ""
    paragraph, first = [], 0
    for n, line in enumerate(open(page).read().splitlines() + [""], 1):
        where = f"{page}:{n}"
        # A paragraph ends at a blank line, a fence or a table row: its spans
        # may run over lines.
        if paragraph and (not line.strip() or line.startswith("```") or line.startswith("|")):
            check_prose(f"{page}:{first}", " ".join(paragraph))
            paragraph = []
        if line.startswith("```"):
            fence = None if fence is not None else line[3:].strip()
            continue
        if fence == "sh":
            joined += line
            if line.endswith("\\"):
                joined = joined[:-1] + " "
                continue
            for c in commands_of(joined):
                check_command(where, c)
                checked += 1
            joined = ""
        elif fence is None and line.startswith("|"):
            check_prose(where, line)
        elif fence is None and line.strip():
            if not paragraph:
                first = n
            paragraph.append(line)

for f in failures:
    print("docs_check:", f, file=sys.stderr)
print(f"docs_check: {checked} commands, options, paths and links of {len(pages)} pages checked")
sys.exit(1 if failures else 0)
