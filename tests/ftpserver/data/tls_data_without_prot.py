"""After AUTH TLS a passive data connection is TLS even without PROT P.
Usage: tls_data_without_prot.py HOST PORT. Prints the listing's names."""
import ftplib
import ssl
import sys

context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
ftp = ftplib.FTP_TLS(context=context, timeout=20)
ftp.connect(sys.argv[1], int(sys.argv[2]))
ftp.login("alice", "secret")  # AUTH TLS first, and no PROT P afterwards
conn = ftp.transfercmd("NLST")
data = context.wrap_socket(conn, server_side=False)
names = b""
while True:
    chunk = data.recv(4096)
    if not chunk:
        break
    names += chunk
data.close()
print(ftp.voidresp())
print(names.decode().replace("\r\n", ","))
ftp.quit()
