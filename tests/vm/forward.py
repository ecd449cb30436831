"""One connection of the virtual machine to the test's SMB server: qemu starts this for each TCP
connection the guest opens to its forwarded address (guestfwd=...-cmd:), with the guest's bytes on
standard input and its replies read from standard output; this relays them to 127.0.0.1:PORT.

    python3 forward.py PORT
"""

import os
import selectors
import socket
import sys


def main():
    server = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
    server.settimeout(None)
    guest_in, guest_out = sys.stdin.fileno(), sys.stdout.fileno()
    selector = selectors.DefaultSelector()
    selector.register(guest_in, selectors.EVENT_READ)
    selector.register(server, selectors.EVENT_READ)
    while True:
        for key, _ in selector.select():
            if key.fileobj == guest_in:
                data = os.read(guest_in, 65536)
                if not data:
                    return
                server.sendall(data)
            else:
                data = server.recv(65536)
                if not data:
                    return
                while data:
                    data = data[os.write(guest_out, data):]


if __name__ == "__main__":
    main()
