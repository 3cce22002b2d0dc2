"""Drives the FTP server with the standard library's client.

Usage: ftp_ftplib_client.py PORT HOME BIGDIR
HOME is the server's root folder; BIGDIR (relative to it) holds the files
f0, f1m, f2m and f100m. Prints one line per check and exits non-zero on the
first failure.
"""
import ftplib
import hashlib
import io
import os
import sys

port, home, bigdir = int(sys.argv[1]), sys.argv[2], sys.argv[3]


def check(name, condition, detail=""):
    print(("ok   " if condition else "FAIL ") + name + (" " + str(detail) if detail else ""))
    if not condition:
        sys.exit(1)


def connect(user, password):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=30)
    ftp.login(user, password)
    return ftp


def digest_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


# Logins: the anonymous names and the named account; the case of the name matters.
for user, password, good in [("anonymous", "4058126", True), ("ftp", "4058126", True),
                             ("MyUser", "BrightKelp", True), ("Anonymous", "4058126", False),
                             ("MyUser", "4058126", False)]:
    try:
        connect(user, password).quit()
        check("login %s" % user, good)
    except ftplib.error_perm as e:
        check("login %s refused" % user, not good and str(e).startswith("530 Failed to log in"), e)

ftp = connect("MyUser", "BrightKelp")
check("welcome", ftp.getwelcome() == "220 Welcome to filetransfer Server", ftp.getwelcome())
check("pwd", ftp.pwd() == "/")
ftp.mkd("lib dir")
ftp.cwd("lib dir")
check("cwd", ftp.pwd() == "/lib dir", ftp.pwd())

# Downloads and uploads of every size, each on its own passive connection.
for name in ["f0", "f1m", "f2m", "f100m"]:
    h = hashlib.sha256()
    ftp.retrbinary("RETR /%s/%s" % (bigdir, name), h.update, blocksize=1 << 20)
    check("retr %s" % name, h.hexdigest() == digest_file(os.path.join(home, bigdir, name)))
    check("size %s" % name, ftp.size("/%s/%s" % (bigdir, name)) == os.path.getsize(os.path.join(home, bigdir, name)))
    with open(os.path.join(home, bigdir, name), "rb") as f:
        reply = ftp.storbinary("STOR up-" + name, f, blocksize=1 << 20)
    check("stor %s" % name, reply == "226 Done" and
          digest_file(os.path.join(home, "lib dir", "up-" + name)) == digest_file(os.path.join(home, bigdir, name)), reply)

ftp.storbinary("APPE up-f0", io.BytesIO(b"appended"))
check("appe", open(os.path.join(home, "lib dir", "up-f0"), "rb").read() == b"appended")

names = ftp.nlst()
check("nlst", "up-f1m" in names and "." in names and ".." in names, names)
lines = []
ftp.retrlines("LIST -la", lines.append)
check("list -la", any(l.endswith(" up-f2m") and " 2097152 " in l for l in lines), lines)
lines = []
ftp.retrlines("LIST -la ../..", lines.append)
check("list -la ../.. stays at the root", any(l.endswith(" " + bigdir) for l in lines), lines)

ftp.rename("up-f0", "renamed")
check("rename", os.path.exists(os.path.join(home, "lib dir", "renamed")))
try:
    ftp.rename("renamed", "../../lib dir/up-f1m")
    check("rename onto existing refused", False)
except ftplib.error_temp as e:
    check("rename onto existing refused", str(e) == "450 Target path exists already.", e)
ftp.delete("renamed")
try:
    ftp.sendcmd("PORT 127,0,0,1,200,10")
    check("port refused", False)
except ftplib.error_perm as e:
    check("port refused", str(e) == "500 FTP active mode is not supported by this server", e)
for name in ["f1m", "f2m", "f100m"]:
    ftp.delete("up-" + name)
ftp.cwd("..")
ftp.rmd("lib dir")
check("rmd", not os.path.exists(os.path.join(home, "lib dir")))
check("quit", ftp.quit() == "221 Connection shutting down")
print("done")
