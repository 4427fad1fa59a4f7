#!/usr/bin/env python3
"""Writes the hand-made session records used by the record tests.

Every value is derived here from fixed labels with the standard chain-key
steps (HMAC-SHA256 with 0x01 for the message key seed, 0x02 for the next
chain key; HKDF-SHA256 with "WhisperMessageKeys" for 32-byte cipher key,
32-byte MAC key and 16-byte IV), independently of the C++ code under test.
Run it to regenerate the .json files next to it."""
import base64, hashlib, hmac, json, os

def h(label, n=32):
    out = b""
    i = 0
    while len(out) < n:
        out += hashlib.sha256(f"{label}/{i}".encode()).digest()
        i += 1
    return out[:n]

def pub(label):  # a Curve25519 public key in its 33-byte stored form
    return b"\x05" + h(label)

def b64(b):
    return base64.b64encode(b).decode()

def hkdf(ikm, info, n):
    prk = hmac.new(b"\x00" * 32, ikm, hashlib.sha256).digest()
    out, t, i = b"", b"", 1
    while len(out) < n:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:n]

def step(ck):
    return hmac.new(ck, b"\x02", hashlib.sha256).digest()

def message_keys(ck):
    seed = hmac.new(ck, b"\x01", hashlib.sha256).digest()
    d = hkdf(seed, b"WhisperMessageKeys", 80)
    return d[:32], d[32:64], d[64:80]

alice_identity, bob_identity = pub("alice identity"), pub("bob identity")
alice_ratchet_pub, alice_ratchet_priv = pub("alice ratchet"), h("alice ratchet private")
bob_ratchet_pub, bob_ratchet_priv = pub("bob ratchet"), h("bob ratchet private")
alice_base = pub("alice base key")
ck0 = h("alice sending chain")
ck1 = step(ck0)
ck2 = step(ck1)
ck3 = step(ck2)
bob_ck = h("bob sending chain")
root = h("root key")

def chain(pub_, priv, ck, index, keys):
    return {
        "SenderRatchetKeyPublic": b64(pub_),
        "SenderRatchetKeyPrivate": b64(priv) if priv else None,
        "ChainKey": {"Key": b64(ck), "Index": index},
        "MessageKeys": keys,
    }

def state(local_id, remote_id, local_reg, remote_reg, pending, receivers, sender, base, prev=0):
    return {
        "LocalIdentityPublic": b64(local_id),
        "LocalRegistrationID": local_reg,
        "NeedsRefresh": False,
        "PendingKeyExchange": None,
        "PendingPreKey": pending,
        "PreviousCounter": prev,
        "ReceiverChains": receivers,
        "RemoteIdentityPublic": b64(remote_id),
        "RemoteRegistrationID": remote_reg,
        "RootKey": b64(root),
        "SenderBaseKey": b64(base),
        "SenderChain": sender,
        "SessionVersion": 3,
    }

# Bob has received Alice's messages 0 and 2: the key of the skipped message 1
# waits in MessageKeys and his copy of her chain stands at index 3.
cipher1, mac1, iv1 = message_keys(ck1)
bob = {
    "SessionState": state(
        bob_identity, alice_identity, 4242, 1717, None,
        [chain(alice_ratchet_pub, None, ck3, 3,
               [{"CipherKey": b64(cipher1), "MacKey": b64(mac1), "IV": b64(iv1), "Index": 1}])],
        chain(bob_ratchet_pub, bob_ratchet_priv, bob_ck, 0, None),
        alice_base),
    "PreviousStates": [
        state(bob_identity, alice_identity, 4242, 1717, None, None,
              chain(pub("old ratchet"), h("old ratchet private"), h("old chain"), 5, None),
              pub("old base key"), prev=3),
    ],
}
# Alice's side, as it was before she sent message 1: she sends 1, 2 and 3
# again. She still waits for Bob's first answer, so her messages are prekey
# messages.
alice = {
    "SessionState": state(
        alice_identity, bob_identity, 1717, 4242,
        {"PreKeyID": {"Value": 7, "IsEmpty": False}, "SignedPreKeyID": 1, "BaseKey": b64(alice_base)},
        [chain(bob_ratchet_pub, None, bob_ck, 0, None)],
        chain(alice_ratchet_pub, alice_ratchet_priv, ck1, 1, None),
        alice_base),
    "PreviousStates": None,
}

# A receiving sender-key state: one skipped message key (IV and cipher key
# follow from the seed with HKDF info "WhisperGroup") and no private key.
group_seed = h("group message seed")
gd = hkdf(group_seed, b"WhisperGroup", 48)
sender_key = {
    "SenderKeyStates": [{
        "Keys": [{"Iteration": 4, "IV": b64(gd[:16]), "CipherKey": b64(gd[16:48]), "Seed": b64(group_seed)}],
        "KeyID": 99,
        "SenderChainKey": {"Iteration": 5, "ChainKey": b64(h("group chain"))},
        "SigningKeyPrivate": None,
        "SigningKeyPublic": b64(pub("group signing")),
    }],
}

here = os.path.dirname(os.path.abspath(__file__))
for name, rec in (("golden_session_bob.json", bob), ("golden_session_alice.json", alice),
                  ("golden_sender_key.json", sender_key)):
    with open(os.path.join(here, name), "w") as f:
        f.write(json.dumps(rec, separators=(",", ":")))
