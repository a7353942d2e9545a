"""A free loopback port for a service under test, shared by the Python tests."""
import random
import socket


def free_port():
    """A free port below the range the system hands out to outgoing connections
    (and so to the crowd tests' thousands of clients, which run beside these),
    so that none takes it between this choice and the service's bind."""
    while True:
        port = random.randrange(20000, 32000)
        with socket.socket(socket.AF_INET6) as s:
            try:
                s.bind(("::", port))
                return port
            except OSError:
                continue
