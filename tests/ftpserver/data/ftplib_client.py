"""Drives the server with Python's ftplib: plain FTP, or explicit FTPS with
protected data connections. Usage: ftplib_client.py plain|tls HOST PORT.
Prints "ok" when every step behaved; fails with a traceback otherwise."""
import ftplib
import io
import os
import ssl
import sys

mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])

if mode == "tls":
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    ftp = ftplib.FTP_TLS(context=context, timeout=20)
else:
    ftp = ftplib.FTP(timeout=20)

ftp.connect(host, port)
ftp.login("alice", "secret")
if mode == "tls":
    ftp.prot_p()
    # TLS is started once; another AUTH would nest it.
    try:
        ftp.sendcmd("AUTH TLS")
        raise AssertionError("a second AUTH TLS was accepted")
    except ftplib.error_perm as refused:
        assert str(refused) == "550 Action not taken", refused

payload = os.urandom(3 * 1024 * 1024 + 17)
ftp.storbinary("STOR upload.bin", io.BytesIO(payload))
assert ftp.size("upload.bin") == len(payload)

received = io.BytesIO()
ftp.retrbinary("RETR upload.bin", received.write)
assert received.getvalue() == payload, "download differs from upload"

# A resumed download from an offset.
tail = io.BytesIO()
ftp.retrbinary("RETR upload.bin", tail.write, rest=1000)
assert tail.getvalue() == payload[1000:]

ftp.mkd("folder")
ftp.cwd("folder")
assert ftp.pwd() == "/folder"
ftp.storbinary("STOR inner.txt", io.BytesIO(b"inner\n"))
ftp.cwd("..")

lines = []
ftp.retrlines("LIST", lines.append)
assert any(line.endswith(" upload.bin") for line in lines), lines
assert sorted(ftp.nlst()) == ["folder", "upload.bin"], ftp.nlst()
facts = dict(ftp.mlsd("folder"))
assert facts["inner.txt"]["type"] == "file" and facts["inner.txt"]["size"] == "6", facts

ftp.rename("upload.bin", "moved.bin")
ftp.delete("moved.bin")
ftp.delete("folder/inner.txt")
ftp.rmd("folder")
assert ftp.nlst() == []
ftp.quit()
print("ok")
