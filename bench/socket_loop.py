"""N records from Python, one socket each: socket_loop.py HOST PORT N"""
import socket
import sys

host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
record = (b"\0\0" + b"bench record from a Python loop").ljust(258, b"\0")
for _ in range(count):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.connect((host, port))
        s.sendall(record)
