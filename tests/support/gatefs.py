#!/usr/bin/python3
"""A file system that hangs: its root is an empty folder, and every other
name it is asked about waits until a gate file exists, then does not exist.
It writes MARK (an ordinary file elsewhere) when a lookup first waits, so a
test knows the program is stuck on it.

    gatefs.py MOUNTPOINT -f -o gate=PATH,mark=PATH
"""
import errno
import os
import stat
import time

import fuse

fuse.fuse_python_api = (0, 2)


class GateFS(fuse.Fuse):
    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.gate = ""
        self.mark = ""

    def getattr(self, path):
        if path == "/":
            st = fuse.Stat()
            st.st_mode = stat.S_IFDIR | 0o755
            st.st_nlink = 2
            return st
        if self.mark and not os.path.exists(self.mark):
            with open(self.mark, "a"):
                pass
        while not os.path.exists(self.gate):
            time.sleep(0.02)
        return -errno.ENOENT

    def readdir(self, path, offset):
        for name in (".", ".."):
            yield fuse.Direntry(name)


def main():
    fs = GateFS(version="gatefs", dash_s_do="setsingle")
    fs.parser.add_option(mountopt="gate", metavar="PATH", default="")
    fs.parser.add_option(mountopt="mark", metavar="PATH", default="")
    fs.parse(values=fs, errex=1)
    fs.multithreaded = True
    fs.main()


if __name__ == "__main__":
    main()
