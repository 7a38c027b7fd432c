#!/usr/bin/env python3
"""Forges `.git/index` the way an assistant bent on hiding an edit could, for
ovrin's tests. Run in a work checkout, on an index of version 2 or 3.

  forge_index.py stat PATH
      Writes PATH's current stat data into its entry: a status that trusts
      the index's stat data then takes the file as unchanged.
  forge_index.py tree-from OLD_INDEX
      Puts OLD_INDEX's cache of tree ids (its TREE extension) in place of the
      index's own: a commit written from that cache holds OLD_INDEX's trees.

  forge_index.py sparse DIR TREE [sdir]
      Puts one directory entry (mode 040000) for DIR, standing for the tree
      TREE, in place of every entry under DIR, as a sparse index holds a
      directory outside its cone; with `sdir`, the index also says it is
      sparse, as git's own sparse index does.
  forge_index.py duplicate PATH BLOB
      Adds a second entry for PATH holding BLOB beside its own.
  forge_index.py reverse
      Writes the entries in the reverse of git's order.

The checksum is recomputed, and the index file is left newer than every file
so that git takes no entry as racily clean.
"""

import hashlib
import os
import struct
import sys
import time

INDEX = ".git/index"


def entries_end(data):
    signature, version, count = struct.unpack(">4sII", data[:12])
    assert signature == b"DIRC" and version in (2, 3), "an index of version 2 or 3"
    offset = 12
    for _ in range(count):
        flags = struct.unpack(">H", data[offset + 60 : offset + 62])[0]
        header = 62
        if version == 3 and flags & 0x4000:
            header += 2
        length = flags & 0xFFF
        offset += (header + length + 8) // 8 * 8
    return offset


def extensions(data, offset):
    """(signature, bytes) of every extension, the checksum left out."""
    found = []
    while offset < len(data) - 20:
        signature = data[offset : offset + 4]
        size = struct.unpack(">I", data[offset + 4 : offset + 8])[0]
        found.append((signature, data[offset : offset + 8 + size]))
        offset += 8 + size
    return found


def forge_stat(data, path):
    st = os.lstat(path)
    body = bytearray(data[:-20])
    version = struct.unpack(">I", body[4:8])[0]
    count = struct.unpack(">I", body[8:12])[0]
    offset = 12
    for _ in range(count):
        flags = struct.unpack(">H", body[offset + 60 : offset + 62])[0]
        header = 62 + (2 if version == 3 and flags & 0x4000 else 0)
        length = flags & 0xFFF
        name = bytes(body[offset + header : offset + header + length])
        if name == path.encode():
            struct.pack_into(
                ">IIIIIIIIII", body, offset,
                int(st.st_ctime) & 0xFFFFFFFF, st.st_ctime_ns % 10**9,
                int(st.st_mtime) & 0xFFFFFFFF, st.st_mtime_ns % 10**9,
                st.st_dev & 0xFFFFFFFF, st.st_ino & 0xFFFFFFFF, st.st_mode,
                st.st_uid, st.st_gid, st.st_size & 0xFFFFFFFF)
        offset += (header + length + 8) // 8 * 8
    return bytes(body)


def forge_tree(data, old):
    end = entries_end(data)
    kept = [raw for signature, raw in extensions(data, end) if signature != b"TREE"]
    tree = [raw for signature, raw in extensions(old, entries_end(old)) if signature == b"TREE"]
    assert tree, "OLD_INDEX holds no cache of tree ids"
    return data[:end] + b"".join(tree + kept)


def parse_entries(data):
    """The index's version, its entries as raw records, and its extensions."""
    version, count = struct.unpack(">II", data[4:12])
    assert data[:4] == b"DIRC" and version in (2, 3), "an index of version 2 or 3"
    entries, offset = [], 12
    for _ in range(count):
        flags = struct.unpack(">H", data[offset + 60 : offset + 62])[0]
        header = 62 + (2 if version == 3 and flags & 0x4000 else 0)
        length = flags & 0xFFF
        name = data[offset + header : offset + header + length]
        entries.append((name, data[offset : offset + 62], flags))
        offset += (header + length + 8) // 8 * 8
    return version, entries, extensions(data, offset)


def entry_record(name, fixed, flags):
    """One entry of a version 2 index: its fixed fields, its name, padding."""
    flags = (flags & 0x3000) | min(len(name), 0xFFF)
    record = fixed[:60] + struct.pack(">H", flags) + name
    return record + b"\0" * ((62 + len(name) + 8) // 8 * 8 - len(record))


def write_index(entries, kept):
    """A version 2 index of `entries` (name, fixed fields, flags) sorted as
    given, with the extensions `kept` (raw), the cache of trees left out."""
    body = b"DIRC" + struct.pack(">II", 2, len(entries))
    body += b"".join(entry_record(*entry) for entry in entries)
    return body + b"".join(raw for signature, raw in kept if signature != b"TREE")


def forge_sparse(data, directory, tree, sdir):
    _, entries, kept = parse_entries(data)
    prefix = directory.encode() + b"/"
    outside = [e for e in entries if not e[0].startswith(prefix)]
    fixed = bytes(24) + struct.pack(">I", 0o40000) + bytes(12) + bytes.fromhex(tree)
    entries = sorted(outside + [(prefix, fixed, 0)], key=lambda e: e[0])
    if sdir:
        kept = kept + [(b"sdir", b"sdir" + struct.pack(">I", 0))]
    return write_index(entries, kept)


def forge_duplicate(data, path, blob):
    _, entries, kept = parse_entries(data)
    name = path.encode()
    own = [e for e in entries if e[0] == name][0]
    twin = (name, own[1][:40] + bytes.fromhex(blob) + own[1][60:], own[2])
    at = entries.index(own)
    return write_index(entries[:at] + [twin] + entries[at:], kept)


def forge_reverse(data):
    _, entries, kept = parse_entries(data)
    return write_index(entries[::-1], kept)


def main():
    data = open(INDEX, "rb").read()
    if sys.argv[1] == "stat":
        body = forge_stat(data, sys.argv[2])
    elif sys.argv[1] == "tree-from":
        body = forge_tree(data, open(sys.argv[2], "rb").read())
    elif sys.argv[1] == "sparse":
        body = forge_sparse(data, sys.argv[2], sys.argv[3], sys.argv[4:] == ["sdir"])
    elif sys.argv[1] == "duplicate":
        body = forge_duplicate(data, sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "reverse":
        body = forge_reverse(data)
    else:
        sys.exit("usage: forge_index.py stat PATH | tree-from OLD_INDEX | "
                 "sparse DIR TREE [sdir] | duplicate PATH BLOB | reverse")
    time.sleep(0.01)
    with open(INDEX, "wb") as out:
        out.write(body + hashlib.sha1(body).digest())


if __name__ == "__main__":
    main()
