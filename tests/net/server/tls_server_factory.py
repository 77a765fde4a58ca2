#!/usr/bin/env python3
"""Starts TLS test servers for test programs that cannot start a Linux process themselves.

The Windows test programs run under Wine, where a pipe to a Linux child process does not work.
They connect to this factory instead: it listens on 127.0.0.1, and for every control connection
it makes fresh certificates, starts one tls_test_server.py with them and relays its control
protocol (one JSON object per line, see tls_test_server.py) over that connection. The first line
a client reads is {"certs": DIR}, the directory with ca.crt and the other certificates; then
come the server's own lines. When the client goes away, its server is stopped and the
directory removed.

A second listener (its port in DIR/nginx-port) starts nginx for them the same way. The client
sends one JSON object per line, with Linux paths: {"certs": D} writes valid.crt and valid.key,
issued by the run's test CA for localhost, into its directory D (reply {"ok": true}); then
{"start": D, "port": P} runs nginx with D/nginx.conf (prefix D, error log D/error.log) and
replies {"listening": true} once 127.0.0.1:P accepts, or {"exited": true} when nginx ended
first (D/error.log tells why; the client may write another configuration and start again).
{"stop": true} stops nginx and replies {"stopped": true} once it has exited, so that the client
can remove D; nginx is stopped as well when the client goes away.

All leaf certificates of a run are issued by one test CA made when the factory starts
(DIR/ca.crt), so that the run can trust it once, in the Wine prefix's Root store; the untrusted
kind's CA (other-ca.crt) is made once as well and never trusted.

  tls_server_factory.py start --dir DIR    make the CAs, start the factory in the background,
                                           wait until it listens (its port is in DIR/port)
  tls_server_factory.py stop --dir DIR     stop it
The factory also stops by itself after --idle-seconds without any client.
"""

import argparse
import datetime
import ipaddress
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tls_test_server.py")
DAY = datetime.timedelta(days=1)
LOCAL_NAMES = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
               x509.IPAddress(ipaddress.ip_address("::1"))]


def new_key():
    return ec.generate_private_key(ec.SECP256R1())


def name(common):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Tollane tests"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common)])


def certificate(key, common, issuer, issuer_key, not_before, not_after, names=None):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(name(common))
               .issuer_name(issuer.subject if issuer else name(common))
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now + not_before)
               .not_valid_after(now + not_after)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                              critical=False))
    if issuer is None:
        builder = (builder
                   .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                   .add_extension(x509.KeyUsage(False, False, False, False, False, True, True,
                                                False, False), critical=True))
    else:
        builder = (builder
                   .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                       issuer_key.public_key()), critical=False)
                   .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                   .add_extension(x509.KeyUsage(True, False, False, False, False, False, False,
                                                False, False), critical=True)
                   .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                                  critical=False)
                   .add_extension(x509.SubjectAlternativeName(names), critical=False))
    return builder.sign(issuer_key or key, hashes.SHA256())


def write_certificate(path, cert):
    with open(path, "wb") as out:
        out.write(cert.public_bytes(serialization.Encoding.PEM))


def write_key(path, key):
    with open(path, "wb") as out:
        out.write(key.private_bytes(serialization.Encoding.PEM,
                                    serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()))


def load(directory, stem):
    with open(os.path.join(directory, stem + ".crt"), "rb") as cert_file:
        cert = x509.load_pem_x509_certificate(cert_file.read())
    with open(os.path.join(directory, stem + ".key"), "rb") as key_file:
        key = serialization.load_pem_private_key(key_file.read(), password=None)
    return cert, key


def make_authorities(directory):
    for stem, common in (("ca", "Tollane test CA"), ("other-ca", "Tollane untrusted CA")):
        key = new_key()
        write_certificate(os.path.join(directory, stem + ".crt"),
                          certificate(key, common, None, None, -DAY, 30 * DAY))
        write_key(os.path.join(directory, stem + ".key"), key)


def make_leaves(authorities, directory):
    """The certificates of one server instance, issued by the run's CAs."""
    ca, ca_key = load(authorities, "ca")
    other, other_key = load(authorities, "other-ca")
    shutil.copy(os.path.join(authorities, "ca.crt"), os.path.join(directory, "ca.crt"))
    shutil.copy(os.path.join(authorities, "other-ca.crt"), os.path.join(directory, "other-ca.crt"))
    leaves = (("valid", LOCAL_NAMES, -DAY, 30 * DAY, True),
              ("expired", LOCAL_NAMES, -30 * DAY, -DAY, True),
              ("notyetvalid", LOCAL_NAMES, DAY, 30 * DAY, True),
              ("wronghost", [x509.DNSName("wrong.example")], -DAY, 30 * DAY, True),
              ("untrusted", LOCAL_NAMES, -DAY, 30 * DAY, False))
    for kind, names, not_before, not_after, trusted in leaves:
        key = new_key()
        issuer, issuer_key = (ca, ca_key) if trusted else (other, other_key)
        write_certificate(os.path.join(directory, kind + ".crt"),
                          certificate(key, kind, issuer, issuer_key, not_before, not_after, names))
        write_key(os.path.join(directory, kind + ".key"), key)


def nginx_program():
    for candidate in ("/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"):
        if os.access(candidate, os.X_OK):
            return candidate
    return "nginx"


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def write_localhost_certificate(authorities, directory):
    """valid.crt and valid.key for localhost, issued by the run's trusted test CA."""
    ca, ca_key = load(authorities, "ca")
    key = new_key()
    write_certificate(os.path.join(directory, "valid.crt"),
                      certificate(key, "valid", ca, ca_key, -DAY, 30 * DAY, LOCAL_NAMES))
    write_key(os.path.join(directory, "valid.key"), key)
    shutil.copy(os.path.join(authorities, "ca.crt"), os.path.join(directory, "ca.crt"))


def stop_process(process):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Factory:
    def __init__(self, directory, idle_seconds):
        self.directory = directory
        self.idle_seconds = idle_seconds
        self.lock = threading.Lock()
        self.clients = 0
        self.last_seen = time.monotonic()

    def serve_client(self, conn):
        with self.lock:
            self.clients += 1
        certs = tempfile.mkdtemp(prefix="server-", dir=self.directory)
        server = None
        try:
            make_leaves(self.directory, certs)
            server = subprocess.Popen([sys.executable, "-u", SERVER, "--certs", certs],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            conn.sendall((json.dumps({"certs": certs}) + "\n").encode())

            def relay_replies():
                for line in server.stdout:
                    try:
                        conn.sendall(line)
                    except OSError:
                        break

            threading.Thread(target=relay_replies, daemon=True).start()
            for line in conn.makefile("rb"):
                server.stdin.write(line)
                server.stdin.flush()
        except (OSError, ValueError):
            pass
        finally:
            if server is not None:
                try:
                    server.stdin.write(b'{"cmd": "stop"}\n')
                    server.stdin.close()
                    server.wait(timeout=5)
                except (OSError, ValueError, subprocess.TimeoutExpired):
                    server.kill()
                    server.wait()
            conn.close()
            shutil.rmtree(certs, ignore_errors=True)
            with self.lock:
                self.clients -= 1
                self.last_seen = time.monotonic()

    def serve_nginx_client(self, conn):
        with self.lock:
            self.clients += 1
        nginx = None
        try:
            for line in conn.makefile("rb"):
                request = json.loads(line)
                if "certs" in request:
                    write_localhost_certificate(self.directory, request["certs"])
                    reply = {"ok": True}
                elif "start" in request:
                    stop_process(nginx)
                    directory = request["start"]
                    nginx = subprocess.Popen(
                        [nginx_program(), "-p", directory + "/", "-c",
                         os.path.join(directory, "nginx.conf"), "-e",
                         os.path.join(directory, "error.log")],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
                    deadline = time.monotonic() + 10
                    while nginx.poll() is None and not accepts(int(request["port"])):
                        if time.monotonic() > deadline:
                            stop_process(nginx)
                            break
                        time.sleep(0.01)
                    reply = {"listening": True} if nginx.poll() is None else {"exited": True}
                elif "stop" in request:
                    stop_process(nginx)
                    nginx = None
                    reply = {"stopped": True}
                else:
                    reply = {"error": "unknown request"}
                conn.sendall((json.dumps(reply) + "\n").encode())
        except (OSError, ValueError, KeyError):
            pass
        finally:
            stop_process(nginx)
            conn.close()
            with self.lock:
                self.clients -= 1
                self.last_seen = time.monotonic()

    def idle_too_long(self):
        with self.lock:
            return self.clients == 0 and time.monotonic() - self.last_seen > self.idle_seconds

    def run(self, listener, nginx_listener):
        serving = {listener: self.serve_client, nginx_listener: self.serve_nginx_client}
        while not self.idle_too_long():
            ready, _, _ = select.select(list(serving), [], [], 1.0)
            for server in ready:
                conn, _ = server.accept()
                conn.settimeout(None)
                threading.Thread(target=serving[server], args=(conn,), daemon=True).start()


def start(directory, idle_seconds):
    os.makedirs(directory, exist_ok=True)
    stop(directory)
    for stale in ("port", "nginx-port", "pid"):
        if os.path.exists(os.path.join(directory, stale)):
            os.remove(os.path.join(directory, stale))
    make_authorities(directory)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    port = listener.getsockname()[1]
    nginx_listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    nginx_listener.bind(("127.0.0.1", 0))
    nginx_listener.listen(16)
    if os.fork() != 0:
        listener.close()
        nginx_listener.close()
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(directory, "port")):
            if time.monotonic() > deadline:
                sys.exit("tls_server_factory: did not start")
            time.sleep(0.05)
        print(port)
        return
    os.setsid()
    if os.fork() != 0:
        os._exit(0)
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    with open(os.path.join(directory, "pid"), "w") as out:
        out.write(str(os.getpid()))
    with open(os.path.join(directory, "nginx-port"), "w") as out:
        out.write(str(nginx_listener.getsockname()[1]))
    with open(os.path.join(directory, "port.tmp"), "w") as out:
        out.write(str(port))
    os.replace(os.path.join(directory, "port.tmp"), os.path.join(directory, "port"))
    try:
        Factory(directory, idle_seconds).run(listener, nginx_listener)
    finally:
        os._exit(0)


def stop(directory):
    try:
        with open(os.path.join(directory, "pid")) as pid_file:
            pid = int(pid_file.read().strip())
    except (OSError, ValueError):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    os.remove(os.path.join(directory, "pid"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("action", choices=("start", "stop"))
    parser.add_argument("--dir", required=True)
    parser.add_argument("--idle-seconds", type=int, default=900)
    args = parser.parse_args()
    if args.action == "start":
        start(os.path.abspath(args.dir), args.idle_seconds)
    else:
        stop(os.path.abspath(args.dir))


if __name__ == "__main__":
    main()
