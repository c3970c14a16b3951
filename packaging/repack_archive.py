#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Rewrite a .tar.gz or .zip that CPack made so that it depends only on its contents.

CPack's archive generators store the members in the order the file system lists
them, with the builder's owner, the time of the build and the builder's umask.
This keeps every member's name and bytes and gives them a fixed form: sorted by
name, owner root (0), time SOURCE_DATE_EPOCH, mode 0755 for directories and
programs and 0644 for every other file, and a gzip header without name or time.

Usage: repack_archive.py EPOCH ARCHIVE...
"""

import gzip
import io
import stat
import sys
import tarfile
import time
import zipfile

USAGE = "usage: repack_archive.py EPOCH ARCHIVE..."
ZIP_EARLIEST = (1980, 1, 1, 0, 0, 0)


def _mode(is_directory, mode):
    """Return the fixed permission bits of a member."""
    return 0o755 if is_directory or mode & 0o111 else 0o644


def _repack_tar(path, epoch):
    """Rewrite a gzip-compressed tar archive in the fixed form."""
    with tarfile.open(path, "r:gz") as source:
        members = sorted(source.getmembers(), key=lambda member: member.name)
        contents = {
            member.name: source.extractfile(member).read() for member in members if member.isfile()
        }
    raw = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=epoch) as compressed:
        with tarfile.open(fileobj=compressed, mode="w", format=tarfile.GNU_FORMAT) as target:
            for member in members:
                if not (member.isfile() or member.isdir() or member.issym()):
                    raise ValueError("unexpected member kind: " + member.name)
                member.uid = member.gid = 0
                member.uname = member.gname = "root"
                member.mtime = epoch
                if not member.issym():
                    member.mode = _mode(member.isdir(), member.mode)
                data = contents.get(member.name)
                target.addfile(member, io.BytesIO(data) if data is not None else None)
    with open(path, "wb") as handle:
        handle.write(raw.getvalue())


def _repack_zip(path, epoch):
    """Rewrite a zip archive in the fixed form."""
    stamp = max(time.gmtime(epoch)[:6], ZIP_EARLIEST)
    with zipfile.ZipFile(path) as source:
        entries = sorted(source.infolist(), key=lambda entry: entry.filename)
        contents = [(entry, source.read(entry)) for entry in entries]
    raw = io.BytesIO()
    with zipfile.ZipFile(raw, "w") as target:
        for entry, data in contents:
            is_directory = entry.filename.endswith("/")
            info = zipfile.ZipInfo(entry.filename, date_time=stamp)
            info.create_system = 3  # Unix, so that the modes below count
            kind = stat.S_IFDIR if is_directory else stat.S_IFREG
            info.external_attr = (kind | _mode(is_directory, entry.external_attr >> 16)) << 16
            if is_directory:
                info.external_attr |= 0x10  # the MS-DOS directory flag
                info.compress_type = zipfile.ZIP_STORED
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
            target.writestr(info, data, compresslevel=9)
    with open(path, "wb") as handle:
        handle.write(raw.getvalue())


def main(argv):
    """Repack each archive named on the command line."""
    if len(argv) < 2 or not argv[0].isdigit():
        print(USAGE, file=sys.stderr)
        return 2
    epoch = int(argv[0])
    for path in argv[1:]:
        if path.endswith(".tar.gz"):
            _repack_tar(path, epoch)
        elif path.endswith(".zip"):
            _repack_zip(path, epoch)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
