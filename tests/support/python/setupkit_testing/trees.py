"""File trees on disk: written from and read into {relative name: bytes} dicts ('/'
separated; a folder ends with '/' and has None), or summed up by digest."""

import hashlib
import os
from pathlib import Path


def make_tree(root, tree):
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    for name, content in tree.items():
        path = root / name
        if content is None:
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)


def read_tree(root):
    tree = {}
    for folder, folders, files in os.walk(root):
        for name in folders:
            rel = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
            tree[rel + "/"] = None
        for name in files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            with open(path, "rb") as f:
                tree[rel] = f.read()
    return tree


def with_parents(tree):
    """The tree with every parent folder listed, as unpacking gives it."""
    result = dict(tree)
    for name in tree:
        parts = name.rstrip("/").split("/")
        for i in range(1, len(parts)):
            result["/".join(parts[:i]) + "/"] = None
    return result


def tree_digest(root):
    """{relative path: sha256} of every file below root (folders as None)."""
    root = Path(root)
    out = {}
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root).as_posix()
        out[rel] = None if path.is_dir() else hashlib.sha256(path.read_bytes()).hexdigest()
    return out


def tree_files(root):
    """Every file below root."""
    return [p for p in Path(root).rglob("*") if p.is_file()]
