#pragma once
// Thousands of SOCKS5 connections held at once, and the echo server at their far end, as
// Python programs for child processes: with a descriptor per connection on each of
// client, proxy and server, one process would need more than the machine lets it raise its
// limit to (under a hard limit of 20,000, three per connection run out at about 6,600). In
// processes of their own, only the proxy's descriptors count against the proxy's process.
namespace netlab {

// argv: host, port. An asyncio echo server; prints "listening" once it accepts.
inline constexpr const char* EchoServerPy = R"(
import asyncio, sys
async def handle(r, w):
    try:
        while data := await r.read(65536):
            w.write(data)
            await w.drain()
    except Exception:
        pass
    w.close()
async def main():
    srv = await asyncio.start_server(handle, sys.argv[1], int(sys.argv[2]), backlog=16384)
    print("listening", flush=True)
    await srv.serve_forever()
asyncio.run(main())
)";

// argv: proxy host, proxy port, target address, target port, connections, batch, rounds
// [, go file]. SOCKS5 CONNECTs in batches of `batch` at once, all held (prints "held N in
// S s"); then (once the go file exists, when one is named) `rounds` times a token each way
// on every one, all connections at once (prints "answered N in S s" after the last round,
// S counted from the go). Any failure: "error: ..." and exit status 1.
inline constexpr const char* SocksClientsPy = R"(
import asyncio, ipaddress, os, sys, time
host, port, target = sys.argv[1], int(sys.argv[2]), ipaddress.IPv4Address(sys.argv[3]).packed
tport, n, batch, rounds = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
go = sys.argv[8] if len(sys.argv) > 8 else None
async def connect(i):
    r, w = await asyncio.open_connection(host, port)
    w.write(bytes([5, 1, 0, 5, 1, 0, 1]) + target + bytes([tport >> 8, tport & 255]))
    rep = await asyncio.wait_for(r.readexactly(12), 120)
    if rep[1] != 0 or rep[3] != 0:
        raise Exception(f"connection {i}: SOCKS reply {rep.hex()}")
    return r, w
async def answer(i, r, token):
    got = await asyncio.wait_for(r.readexactly(len(token)), 120)
    if got != token:
        raise Exception(f"connection {i}: got {got!r}, want {token!r}")
async def main():
    conns = []
    t0 = time.monotonic()
    for first in range(0, n, batch):
        conns += await asyncio.gather(*(connect(i) for i in range(first, min(n, first + batch))))
    print(f"held {len(conns)} in {time.monotonic() - t0:.2f} s", flush=True)
    await asyncio.sleep(1)
    for _ in range(2400):
        if not go or os.path.exists(go):
            break
        await asyncio.sleep(0.05)
    else:
        raise Exception("no go")
    t1 = time.monotonic()
    for round in range(rounds):
        tokens = [b"%d:%05d" % (round, i) for i in range(len(conns))]
        for (r, w), token in zip(conns, tokens):
            w.write(token)
        await asyncio.gather(*(answer(i, r, token) for i, ((r, w), token) in enumerate(zip(conns, tokens))))
    print(f"answered {len(conns)} in {time.monotonic() - t1:.2f} s", flush=True)
    for r, w in conns:
        w.close()
try:
    asyncio.run(main())
except Exception as e:
    print(f"error: {e!r}", flush=True)
    sys.exit(1)
)";

}  // namespace netlab
