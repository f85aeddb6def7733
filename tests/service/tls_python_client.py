"""A Python client of a daemon over TCP with mutual TLS, for the front ends' test: connects
with the certificate it is given, then runs one step for each line on standard input and prints
one line for each, flushed. Steps: `status` (the counter and the condition), `write` (FL_SPEED 5)
and `stop`. A connection that fails prints its BridgeError and exits 3; the end of standard
input closes the session."""

import sys

import vmx7804

target, cert, key, ca = sys.argv[1:5]
try:
    session = vmx7804.connect(target, tls_cert=cert, tls_key=key, tls_ca=ca)
except vmx7804.BridgeError as error:
    print(f"BridgeError: {error}", flush=True)
    sys.exit(3)

with session:
    print("connected", flush=True)
    for line in sys.stdin:
        step = line.strip()
        try:
            if step == "status":
                reading = session.status()
                print(f"status: counter {reading.counter} condition {reading.condition}")
            elif step == "write":
                session.write("FL_SPEED", 5)
                print("write: done")
            elif step == "stop":
                session.stop()
                print("stop: done")
            else:
                print(f"{step}: no such step")
        except vmx7804.ChipError as error:
            print(f"{step}: {error.name}: {error}")
        sys.stdout.flush()
