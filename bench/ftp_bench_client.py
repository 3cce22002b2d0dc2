"""Second client of the FTP benchmark: the standard library's FTP client.

Usage: ftp_bench_client.py PORT USER PASSWORD down|up LOCALDIR REMOTEDIR
Transfers every file of the set over one control connection: down reads
REMOTEDIR/<name> for each name in LOCALDIR and discards the data; up stores
each file of LOCALDIR as REMOTEDIR/<name>.
"""
import ftplib
import os
import sys

port, user, password, direction, local, remote = sys.argv[1:7]
ftp = ftplib.FTP()
ftp.connect("127.0.0.1", int(port), timeout=60)
ftp.login(user, password)
ftp.voidcmd("TYPE I")
for name in sorted(os.listdir(local)):
    if direction == "down":
        ftp.retrbinary("RETR %s/%s" % (remote, name), lambda block: None, blocksize=1 << 20)
    else:
        with open(os.path.join(local, name), "rb") as f:
            ftp.storbinary("STOR %s/%s" % (remote, name), f, blocksize=1 << 20)
ftp.quit()
