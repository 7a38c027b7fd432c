# ---------------------------------------------------------------------------
# Path names, as `posixpath` reads them: written out here over the built-in
# `posix` module, since `posixpath` imports `os`, and `os` a good part of the
# standard library, at a cost every call would pay.

import posix


def normpath(path):
    # `posixpath.normpath` of a text.
    if not path:
        return "."
    initial_slashes = 1 if path.startswith("/") else 0
    # POSIX leaves the meaning of exactly two leading slashes to the system.
    if initial_slashes and path.startswith("//") and not path.startswith("///"):
        initial_slashes = 2
    kept = []
    for part in path.split("/"):
        if part in ("", "."):
            continue
        if part != ".." or (not initial_slashes and not kept) or (kept and kept[-1] == ".."):
            kept.append(part)
        elif kept:
            kept.pop()
    return "/" * initial_slashes + "/".join(kept) or "."


def path_join(path, *more):
    # `posixpath.join`.
    for part in more:
        if part.startswith("/"):
            path = part
        elif not path or path.endswith("/"):
            path += part
        else:
            path += "/" + part
    return path


def split_path(path):
    # `posixpath.split`.
    cut = path.rfind("/") + 1
    head, tail = path[:cut], path[cut:]
    if head and head != "/" * len(head):
        head = head.rstrip("/")
    return head, tail


def dirname(path):
    return split_path(path)[0]


def expanduser(path):
    # `posixpath.expanduser`: `~` and `~/...` from HOME here, the rest (an
    # unset HOME, another user's `~name`) by `posixpath` itself.
    if not path.startswith("~"):
        return path
    home = posix.environ.get(b"HOME")
    if home is None or (len(path) > 1 and path[1] != "/"):
        import posixpath

        return posixpath.expanduser(path)
    home = home.decode(sys.getfilesystemencoding(), sys.getfilesystemencodeerrors())
    return (home.rstrip("/") + path[1:]) or "/"


def is_link(path):
    try:
        return posix.lstat(path).st_mode & 0o170000 == 0o120000
    except OSError:
        return False


def realpath(path):
    # `posixpath.realpath` of an absolute path: each link on the way
    # followed, a loop of links left as it stands from there.
    resolved, _ = join_resolved("", path, {})
    return normpath(resolved)


def join_resolved(path, rest, seen):
    if rest.startswith("/"):
        rest = rest[1:]
        path = "/"
    while rest:
        name, _, rest = rest.partition("/")
        if not name or name == ".":
            continue
        if name == "..":
            if path:
                path, name = split_path(path)
                if name == "..":
                    path = path_join(path, "..", "..")
            else:
                path = ".."
            continue
        newpath = path_join(path, name)
        if not is_link(newpath):
            path = newpath
            continue
        if newpath in seen:
            path = seen[newpath]
            if path is not None:
                continue  # resolved before
            return path_join(newpath, rest), False  # a loop
        seen[newpath] = None
        path, ok = join_resolved(path, posix.readlink(newpath), seen)
        if not ok:
            return path_join(path, rest), False
        seen[newpath] = path
    return path, True
