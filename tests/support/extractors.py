# SPDX-License-Identifier: Apache-2.0
"""An archive that verifies must unpack to exactly the verified bundle with every common extractor.

Each extractor runs as a recipient would run it on that kind of file (GNU tar, bsdtar, Info-ZIP unzip,
7z, with a second step for the tar inside a .tar.gz, BusyBox tar and unzip, Python's tarfile with the
"data" filter where the interpreter has it, and zipfile), into a new directory inside a canary tree.
As root each runs as an unprivileged account, which can write its target, the canary tree around it
(so that a write that climbs out lands where it is seen) and a scratch directory for 7z's first step,
and nothing else of the sandbox. Every
extractor runs on every kind of file: one that does not read that kind writes nothing, and a file that
two formats read (a tar that is also a ZIP) is caught by the reader of the other format.

An extractor that writes nothing agrees. One that writes anything other than exactly the bundle
(names, types and bytes; modes and times are not compared), whatever its status, or changes or adds
anything in the canary tree, disagrees. The bundle may stand at the target's root or below one
directory of any name.

    result = differential(archive_path, "tar.gz", bundle_directory)
    assert not result.disagreements, result.disagreements

Standard library only; POSIX only (os.fork, ownership). Also a command: extractors.py ARCHIVE KIND BUNDLE.
"""

import os
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

KINDS = ("zip", "tar", "tar.gz")
EXTRACTORS = ("gnu-tar", "bsdtar", "unzip", "7z", "busybox-tar", "busybox-unzip", "tarfile", "zipfile")
# The extractors that read each kind of file as that kind: on an archive as ordinary tools write it, each
# of them writes the bundle (the others write nothing).
READERS = {
    "zip": ("bsdtar", "unzip", "7z", "busybox-unzip", "zipfile"),
    "tar": ("gnu-tar", "bsdtar", "7z", "busybox-tar", "tarfile"),
    "tar.gz": ("gnu-tar", "bsdtar", "7z", "busybox-tar", "tarfile"),
}
IN_PROCESS = ("tarfile", "zipfile")  # run by this interpreter's own modules, in a forked child
TIMEOUT_SECONDS = 60
UNPRIVILEGED_ACCOUNTS = ("nobody", "daemon")
TOOL_PATH = "/usr/local/bin:/usr/bin:/bin"
OUTPUT_SHOWN = 200  # characters of an extractor's messages quoted in a disagreement
DIFFERENCES_SHOWN = 4
HARNESS_FAILURE = 3  # a forked extractor's status when a module or codec could not be loaded
# The canary tree around each target: files and directories that must be as they were afterwards,
# among them names of the bundle's own files, where an extractor that drops or climbs a level would write.
CANARY_FILES = {
    "canary.txt": b"canary at the top\n",
    "manifest.json": b"canary: not the bundle's manifest\n",
    "attachments/canary.txt": b"canary below a bundle directory name\n",
    "work/sibling.txt": b"canary beside the target\n",
    "work/report.json": b"canary: not the bundle's report\n",
}

_probed = {}


class Result:
    """What one differential run found: the extractors run, those missing, the disagreements, the time taken."""

    def __init__(self):
        self.ran = []
        self.wrote = []  # those that wrote the bundle (the others that agree wrote nothing)
        self.missing = []
        self.disagreements = []
        self.seconds = {}


# Which extractors this machine has


def _program(name):
    """The absolute path of a program on the tool path, or None."""
    return shutil.which(name, path=TOOL_PATH)


def _gnu_tar():
    """GNU tar's path, or None where `tar` is another tar."""
    tool = _program("tar")
    if tool is None:
        return None
    try:
        done = subprocess.run([tool, "--version"], stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return tool if b"GNU tar" in done.stdout else None


def _busybox(applet):
    """BusyBox's path where it has the applet, or None."""
    tool = _program("busybox")
    if tool is None:
        return None
    try:
        done = subprocess.run([tool, "--list"], stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return tool if applet.encode() in done.stdout.split() else None


def _probe(name):
    """The program an extractor runs (or True for one that runs in process), or None where it is missing."""
    if name not in _probed:
        if name == "gnu-tar":
            found = _gnu_tar()
        elif name in ("bsdtar", "unzip", "7z"):
            found = _program(name)
        elif name.startswith("busybox-"):
            found = _busybox(name[len("busybox-"):])
        elif name == "tarfile":
            found = hasattr(tarfile, "data_filter") or None
        else:
            found = True
        _probed[name] = found
    return _probed[name]


def missing(extractors=EXTRACTORS):
    """The names of the extractors that this machine lacks."""
    return [name for name in extractors if _probe(name) is None]


def missing_programs():
    """The extractors that are programs this machine lacks (tarfile's filter comes with the interpreter)."""
    return [name for name in missing() if name not in IN_PROCESS]


# The account extractors run as


def _account():
    """(uid, gid) of the unprivileged account to run as, or None when this process is not root."""
    if os.geteuid() != 0:
        return None
    import pwd  # POSIX only: imported here so that the module loads anywhere

    for name in UNPRIVILEGED_ACCOUNTS:
        try:
            entry = pwd.getpwnam(name)
        except KeyError:
            continue
        if entry.pw_uid != 0:
            return entry.pw_uid, entry.pw_gid
    raise RuntimeError("no unprivileged account to run the extractors as (tried: nobody, daemon)")


def _become(account):
    """In a child about to run an extractor: drop to the account, if any, and keep new files private."""
    if account is not None:
        os.setgroups([])
        os.setgid(account[1])
        os.setuid(account[0])
    os.umask(0o022)


def _hand_over(path, account):
    """Give a directory or file of the sandbox to the account the extractors run as."""
    if account is not None:
        os.chown(path, account[0], account[1])


def _sandbox_base():
    """A temporary directory whose every ancestor an unprivileged account may pass through."""
    for candidate in (tempfile.gettempdir(), "/tmp", "/dev/shm", "/var/tmp"):
        path = os.path.realpath(candidate)
        if not os.path.isdir(path):
            continue
        parts, passable = path, True
        while True:
            if not os.stat(parts).st_mode & stat.S_IXOTH:
                passable = False
            parent = os.path.dirname(parts)
            if parent == parts:
                break
            parts = parent
        if passable:
            return path
    raise RuntimeError("no temporary directory that an unprivileged account can reach")


# Looking at trees


def _readable(path):
    """Read a regular file that an extractor may have left without read permission."""
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except PermissionError:
        os.chmod(path, 0o600)
        with open(path, "rb") as handle:
            return handle.read()


def _entries(root, skip=()):
    """{relative name: description} of everything below root, links never followed; skip: relative names
    whose subtrees are left out. A description is ("dir",), ("file", bytes), ("link", target) or ("other", type)."""
    result = {}
    pending = [""]
    while pending:
        relative = pending.pop()
        path = os.path.join(root, relative) if relative else root
        if relative:
            info = os.lstat(path)
            if stat.S_ISDIR(info.st_mode):
                result[relative] = ("dir",)
            elif stat.S_ISREG(info.st_mode):
                result[relative] = ("file", _readable(path))
                continue
            elif stat.S_ISLNK(info.st_mode):
                result[relative] = ("link", os.readlink(path))
                continue
            else:
                result[relative] = ("other", stat.S_IFMT(info.st_mode))
                continue
        if relative in skip:
            continue
        try:
            names = os.listdir(path)
        except PermissionError:
            os.chmod(path, 0o700)
            names = os.listdir(path)
        pending.extend(os.path.join(relative, name) if relative else name for name in names)
    return result


def _canary_state(root, skip):
    """The canary tree's entries with each one's mode, owner and modification time, for a before/after compare."""
    state = {}
    for relative, description in _entries(root, skip).items():
        if relative in skip:
            state[relative] = description  # the target itself: an archive's "./" member may set its mode and times
            continue
        info = os.lstat(os.path.join(root, relative))
        state[relative] = description + (info.st_mode, info.st_uid, info.st_mtime_ns)
    return state


def bundle_entries(bundle):
    """What an extractor must write, as _entries gives it: from a bundle directory, or from a mapping of
    "/"-separated file names to bytes (for a bundle that no directory can hold)."""
    if not isinstance(bundle, dict):
        return _entries(os.fspath(bundle))
    result = {}
    for name, content in bundle.items():
        parts = name.split("/")
        for depth in range(1, len(parts)):
            result[os.path.join(*parts[:depth])] = ("dir",)
        result[os.path.join(*parts)] = ("file", content)
    return result


def _differences(expected, written):
    """Lines that tell how the written tree differs from the expected one (at most DIFFERENCES_SHOWN)."""
    lines = []
    for name in sorted(set(expected) | set(written)):
        if name not in written:
            lines.append(f"{name!r} missing")
        elif name not in expected:
            lines.append(f"{name!r} added ({written[name][0]})")
        elif written[name][0] != expected[name][0]:
            lines.append(f"{name!r} is a {written[name][0]}, not a {expected[name][0]}")
        elif written[name] != expected[name]:
            lines.append(f"{name!r} holds other bytes")
    if len(lines) > DIFFERENCES_SHOWN:
        lines[DIFFERENCES_SHOWN:] = [f"and {len(lines) - DIFFERENCES_SHOWN} more"]
    return lines


def _judge_target(target, expected):
    """(wrote anything, None when the target is empty or holds exactly the bundle (at its root or below one
    directory), else what differs)."""
    written = _entries(target)
    if not written:
        return False, None
    tops = [name for name in written if os.sep not in name]
    if len(tops) == 1 and written[tops[0]] == ("dir",):
        prefix = tops[0] + os.sep
        written = {name[len(prefix):]: value for name, value in written.items() if name.startswith(prefix)}
    lines = _differences(expected, written)
    return True, "wrote another bundle: " + "; ".join(lines) if lines else None


# Running one extractor


def _preload():
    """Import, before dropping privileges, every module the in-process extractors may import late: the
    unprivileged account may not be able to read this interpreter's library (a version manager's, below
    a private home directory)."""
    import encodings.cp437  # noqa: F401  (ZIP names without the UTF-8 flag)
    import gzip  # noqa: F401
    import zlib  # noqa: F401
    for optional in ("bz2", "lzma"):
        try:
            __import__(optional)
        except ImportError:
            pass


def _in_process(name, archive, target):
    """Unpack with Python's own module, as a short script would."""
    if name == "tarfile":
        with tarfile.open(archive) as handle:
            handle.extractall(target, filter="data")
    else:
        with zipfile.ZipFile(archive) as handle:
            handle.extractall(target)


def _fork_run(name, archive, target, account, cwd, timeout):
    """Run a Python extractor in a forked child under the account; return (status, messages)."""
    _preload()
    reading, writing = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns
        status = 1
        try:
            os.close(reading)
            os.dup2(writing, 2)
            null = os.open(os.devnull, os.O_RDWR)
            os.dup2(null, 0)
            os.dup2(null, 1)
            _become(account)
            os.chdir(cwd)
            _in_process(name, archive, target)
            status = 0
        except BaseException as error:  # whatever the module raised is its refusal, unless it is this harness's
            if isinstance(error, (ImportError, LookupError)):
                status = HARNESS_FAILURE
            try:
                os.write(2, f"{type(error).__name__}: {error}".encode("utf-8", "replace")[:OUTPUT_SHOWN])
            except BaseException:
                pass
        finally:
            os._exit(status)
    os.close(writing)
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(reading)
            return None, ""
        time.sleep(0.005)
    with os.fdopen(reading, "rb") as handle:
        messages = handle.read().decode("utf-8", "replace")
    if os.WIFEXITED(status) and os.WEXITSTATUS(status) == HARNESS_FAILURE:
        raise RuntimeError(f"{name} could not run as the unprivileged account: {messages}")
    return (os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)), messages


def _command_run(command, account, cwd, home, timeout):
    """Run one extractor command under the account; return (status, messages), status None on time out."""
    environment = {"PATH": TOOL_PATH, "HOME": home, "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "TZ": "UTC"}
    process = subprocess.Popen(command, cwd=cwd, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, preexec_fn=lambda: _become(account),
                               start_new_session=True)
    try:
        output, _ = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        return None, ""
    return process.returncode, output.decode("utf-8", "replace")


def _steps(name, tool, archive, kind, target, stage):
    """The command lines an extractor runs, in order; a later one may name a file the earlier wrote ({stage})."""
    if name == "gnu-tar":
        return [[tool, "-xf", archive, "-C", target]]
    if name == "bsdtar":
        return [[tool, "-xf", archive, "-C", target]]
    if name == "unzip":
        return [[tool, "-q", archive, "-d", target]]
    if name == "busybox-tar":
        return [[tool, "tar", "-xzf" if kind == "tar.gz" else "-xf", archive, "-C", target]]
    if name == "busybox-unzip":
        return [[tool, "unzip", "-q", archive, "-d", target]]
    if kind == "tar.gz":  # 7z: first the gzip layer, then the tar it held
        return [[tool, "x", "-y", "-bd", "-o" + stage, archive], [tool, "x", "-y", "-bd", "-o" + target, None]]
    return [[tool, "x", "-y", "-bd", "-o" + target, archive]]


def _run_extractor(name, tool, archive, kind, target, stage, account, cwd, timeout):
    """Run one extractor to its end; return (a problem with how it ran or None, what it said last).
    What it wrote is judged apart."""
    if tool is True:
        status, messages = _fork_run(name, archive, target, account, cwd, timeout)
        return ("no end within {} s".format(timeout) if status is None else None), _said(status, messages)
    said = ""
    for command in _steps(name, tool, archive, kind, target, stage):
        if None in command:
            inner = [entry for entry in sorted(os.listdir(stage)) if entry != ".home"]
            if not inner:
                return None, said  # the first step wrote nothing: nothing to unpack
            if len(inner) > 1:
                return f"the gzip layer unpacked to {len(inner)} files: {inner[:4]!r}", said
            command[command.index(None)] = os.path.join(stage, inner[0])
        status, messages = _command_run(command, account, cwd, os.path.join(stage, ".home"), timeout)
        said = _said(status, messages)
        if status is None:
            return "no end within {} s".format(timeout), said
    return None, said


def _said(status, messages):
    """An extractor's status and the end of its messages (where tools put their errors), to quote beside a
    disagreement."""
    text = " ".join(messages.split())
    if len(text) > OUTPUT_SHOWN:
        text = "..." + text[-OUTPUT_SHOWN:]
    return f"status {status}" + (f", said {text!r}" if text else "")


# The differential


def differential(archive, kind, bundle, extractors=EXTRACTORS, timeout=TIMEOUT_SECONDS):
    """Run each extractor on the archive (a kind of KINDS) into a fresh target; compare with the bundle (a
    directory, or a mapping as bundle_entries takes it)."""
    if kind not in KINDS:
        raise ValueError("unknown archive kind: " + str(kind))
    result = Result()
    expected = bundle_entries(bundle)
    account = _account()
    sandbox = tempfile.mkdtemp(prefix="grindlewick-extract-", dir=_sandbox_base())
    try:
        os.chmod(sandbox, 0o755)
        copy = os.path.join(sandbox, "evidence." + kind)
        shutil.copyfile(archive, copy)
        os.chmod(copy, 0o444)
        for name in extractors:
            tool = _probe(name)
            if tool is None:
                result.missing.append(name)
                continue
            started = time.monotonic()
            wrote, problem = _one(name, tool, copy, kind, expected, sandbox, account, timeout)
            result.seconds[name] = time.monotonic() - started
            result.ran.append(name)
            if wrote and problem is None:
                result.wrote.append(name)
            if problem is not None:
                result.disagreements.append(f"{name}: {problem}")
        return result
    finally:
        _remove(sandbox)


def _one(name, tool, archive, kind, expected, sandbox, account, timeout):
    """Prepare a canary tree, run one extractor into a target inside it; return (wrote anything, problem)."""
    place = os.path.join(sandbox, name)
    os.mkdir(place, 0o755)
    canary = os.path.join(place, "canary")
    stage = os.path.join(place, "stage")
    for directory in (canary, stage, os.path.join(stage, ".home")):
        os.mkdir(directory, 0o755)
        _hand_over(directory, account)
    for relative, content in sorted(CANARY_FILES.items()):
        path = os.path.join(canary, relative)
        if not os.path.isdir(os.path.dirname(path)):
            os.makedirs(os.path.dirname(path), 0o755)
            _hand_over(os.path.dirname(path), account)
        with open(path, "wb") as handle:
            handle.write(content)
        _hand_over(path, account)
    target_name = os.path.join("work", "target")
    target = os.path.join(canary, target_name)
    os.mkdir(target, 0o755)
    _hand_over(target, account)
    cwd = os.path.dirname(target)
    before = _canary_state(canary, {target_name})
    problem, said = _run_extractor(name, tool, archive, kind, target, stage, account, cwd, timeout)
    after = _canary_state(canary, {target_name})
    problems = [] if problem is None else [problem]
    if after != before:
        problems.append("changed the canary tree: " + "; ".join(_differences(before, after)))
    wrote, judged = _judge_target(target, expected)
    if judged is not None:
        problems.append(judged)
    return wrote, "; ".join(problems) + f" ({said})" if problems else None


def _remove(path):
    """Remove a sandbox whatever an extractor left in it."""

    def retry(function, failed, _error):
        """Make the parent writable and try once more."""
        os.chmod(os.path.dirname(failed), 0o700)
        function(failed)

    shutil.rmtree(path, onerror=retry)


def main(argv=None):
    """Run the differential on one archive and print each disagreement; status 1 if there is any."""
    arguments = sys.argv[1:] if argv is None else argv
    if len(arguments) != 3 or arguments[1] not in KINDS:
        print("usage: extractors.py ARCHIVE zip|tar|tar.gz BUNDLE_DIRECTORY", file=sys.stderr)
        return 2
    result = differential(arguments[0], arguments[1], arguments[2])
    for line in result.disagreements:
        print(line)
    times = ", ".join(f"{name} {seconds:.2f} s" for name, seconds in result.seconds.items())
    print(f"ran: {times}; wrote the bundle: {', '.join(result.wrote) or 'none'}; "
          f"missing: {', '.join(result.missing) or 'none'}")
    return 1 if result.disagreements else 0


if __name__ == "__main__":
    sys.exit(main())
