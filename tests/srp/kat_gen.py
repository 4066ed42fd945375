#!/usr/bin/env python3
"""Known-answer vectors for lib/srp, computed independently with Python integers.

Run: python3 kat_gen.py > kat_vectors.txt

Every number enters a hash as its minimal big-endian encoding (no padding to
the length of N). The vectors are chosen so that A, B or S has a leading zero
byte (it is 255 bytes long, not 256), so an encoder that pads is caught.
"""
import hashlib

N_2048 = int("""
AC6BDB41 324A9A9B F166DE5E 1389582F AF72B665 1987EE07 FC319294
3DB56050 A37329CB B4A099ED 8193E075 7767A13D D52312AB 4B03310D
CD7F48A9 DA04FD50 E8083969 EDB767B0 CF609517 9A163AB3 661A05FB
D5FAAAE8 2918A996 2F0B93B8 55F97993 EC975EEA A80D740A DBF4FF74
7359D041 D5C33EA7 1D281E44 6B14773B CA97B43A 23FB8016 76BD207A
436C6481 F1D2B907 8717461A 5B9D32E6 88F87748 544523B5 24B0D57D
5EA77A27 75D2ECFA 032CFBDB F52FB378 61602790 04E57AE6 AF874E73
03CE5329 9CCC041C 7BC308D8 2A5698F3 A8D0C382 71AE35F8 E9DBFBB6
94B5C803 D89F7AE4 35DE236D 525F5475 9B65E372 FCD68EF2 0FA7111F
9E4AFF73""".replace(" ", "").replace("\n", ""), 16)

# RFC 3526 / RFC 5054 4096-bit prime.
N_4096 = int("""
FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08
8A67CC74 020BBEA6 3B139B22 514A0879 8E3404DD EF9519B3 CD3A431B
302B0A6D F25F1437 4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9
A637ED6B 0BFF5CB6 F406B7ED EE386BFB 5A899FA5 AE9F2411 7C4B1FE6
49286651 ECE45B3D C2007CB8 A163BF05 98DA4836 1C55D39A 69163FA8
FD24CF5F 83655D23 DCA3AD96 1C62F356 208552BB 9ED52907 7096966D
670C354E 4ABC9804 F1746C08 CA18217C 32905E46 2E36CE3B E39E772C
180E8603 9B2783A2 EC07A28F B5C55DF0 6F4C52C9 DE2BCBF6 95581718
3995497C EA956AE5 15D22618 98FA0510 15728E5A 8AAAC42D AD33170D
04507A33 A85521AB DF1CBA64 ECFB8504 58DBEF0A 8AEA7157 5D060C7D
B3970F85 A6E1E4C7 ABF5AE8C DB0933D7 1E8C94E0 4A25619D CEE3D226
1AD2EE6B F12FFA06 D98A0864 D8760273 3EC86A64 521F2B18 177B200C
BBE11757 7A615D6C 770988C0 BAD946E2 08E24FA0 74E5AB31 43DB5BFC
E0FD108E 4B82D120 A9210801 1A723C12 A787E6D7 88719A10 BDBA5B26
99C32718 6AF4E23C 1A946834 B6150BDA 2583E9CA 2AD44CE8 DBBBC2DB
04DE8EF9 2E8EFC14 1FBECAA6 287C5947 4E6BC05D 99B2964F A090C3A2
233BA186 515BE7ED 1F612970 CEE2D7AF B81BDD76 2170481C D0069127
D5B05AA9 93B4EA98 8D8FDDC1 86FFB7DC 90A6C08F 4DF435C9 34063199
FFFFFFFF FFFFFFFF""".replace(" ", "").replace("\n", ""), 16)

GROUPS = {3: (N_2048, 2, 32), 5: (N_4096, 5, 38)}  # id: (N, g, secret bytes)

SIGN_IN_K = int("5b9e8ef059c6b32ea59fc1d322d37f04aa30bae5aa9003b8321e21ddb04e300", 16)


def b(n):
    """Minimal big-endian bytes."""
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def H(*parts):
    return hashlib.sha256(b"".join(parts)).digest()


def stream(label, size):
    """Deterministic 'random' bytes for vector `label`, counter by counter."""
    counter = 0
    while True:
        out = b""
        block = 0
        while len(out) < size:
            out += H(f"{label}/{counter}/{block}".encode())
            block += 1
        yield counter, out[:size]
        counter += 1


def exchange(gid, k, x, a_bytes, b_bytes, salt, user):
    N, g, _ = GROUPS[gid]
    if k is None:
        k = int.from_bytes(H(b(N), b(g)), "big")
    v = pow(g, x, N)
    a = int.from_bytes(a_bytes, "big")
    bb = int.from_bytes(b_bytes, "big")
    A = pow(g, a, N)
    B = (k * v % N + pow(g, bb, N)) % N
    u = int.from_bytes(H(b(A), b(B)), "big")
    S_server = pow(pow(v, u, N) * A % N, bb, N)
    S_client = pow((B - k * pow(g, x, N)) % N, u * x + a, N)
    assert S_server == S_client
    S = S_server
    K = H(b(S))
    group_hash = H(bytes(p ^ q for p, q in zip(H(b(N)), H(b(g)))))
    M = H(group_hash, H(user.encode()), salt, b(A), b(B), K)
    proof = H(b(A), M, K)
    return dict(k=k, v=v, A=A, B=B, u=u, S=S, K=K, M=M, proof=proof)


def find(label, gid, k, want):
    """The first deterministic (a, b) whose exchange satisfies `want`."""
    _, _, size = GROUPS[gid]
    x = int.from_bytes(H(f"{label}/x".encode()), "big")
    salt = H(f"{label}/salt".encode())[:16]
    user = "Zoë.Müller"
    a_bytes = next(stream(label + "/a", size))[1]
    for _, b_bytes in stream(label + "/b", size):
        r = exchange(gid, k, x, a_bytes, b_bytes, salt, user)
        if want(r):
            break
    else:
        raise AssertionError
    return dict(group=gid, k_supplied=int(k is not None), x=x, a=a_bytes, b=b_bytes,
                salt=salt, user=user, **r)


def find_short_a(label, gid, k):
    """A with a leading zero byte: search over a with b fixed."""
    N, g, size = GROUPS[gid]
    for _, a_bytes in stream(label + "/a", size):
        if len(b(pow(g, int.from_bytes(a_bytes, "big"), N))) < len(b(N)):
            break
    x = int.from_bytes(H(f"{label}/x".encode()), "big")
    salt = H(f"{label}/salt".encode())[:16]
    user = "Zoë.Müller"
    b_bytes = next(stream(label + "/b", size))[1]
    r = exchange(gid, k, x, a_bytes, b_bytes, salt, user)
    return dict(group=gid, k_supplied=int(k is not None), x=x, a=a_bytes, b=b_bytes, salt=salt, user=user, **r)


def emit(name, vec):
    print(f"[{name}]")
    for key, val in vec.items():
        if isinstance(val, bytes):
            val = val.hex()
        elif isinstance(val, int) and key not in ("group", "k_supplied"):
            val = format(val, "x")
        print(f"{key} = {val}")
    print()


if __name__ == "__main__":
    n_len = len(b(N_2048))
    print("# Generated by kat_gen.py; do not edit.")
    print()
    emit("short_B", find("short_B", 3, SIGN_IN_K, lambda r: len(b(r["B"])) < n_len))
    emit("short_A", find_short_a("short_A", 3, SIGN_IN_K))
    emit("short_S", find("short_S", 3, SIGN_IN_K, lambda r: len(b(r["S"])) < n_len))
    emit("default_k_group5", find("default_k_group5", 5, None, lambda r: True))
