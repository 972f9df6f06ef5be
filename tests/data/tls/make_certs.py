"""Writes the test certificates into the folder given as the only argument:

  ca.pem                      a test certification authority
  server.pem, server.key      issued by it for localhost, 127.0.0.1, quendrix.net and its
                              subdomains, and the subdomains of quendrix-test.net; valid now
  bad.pem, bad.key            self-signed, expired, issued for wrong.example
"""
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

out = sys.argv[1]
now = datetime.datetime.now(datetime.timezone.utc)
day = datetime.timedelta(days=1)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def write(file, data):
    with open(os.path.join(out, file), "wb") as f:
        f.write(data)


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


ca_key = ec.generate_private_key(ec.SECP256R1())
ca = (x509.CertificateBuilder().subject_name(name("Quendrix Test CA")).issuer_name(name("Quendrix Test CA"))
      .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
      .not_valid_before(now - day).not_valid_after(now + 30 * day)
      .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
      .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                   data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                                   encipher_only=False, decipher_only=False), critical=True)
      .sign(ca_key, hashes.SHA256()))
write("ca.pem", ca.public_bytes(serialization.Encoding.PEM))

server_key = ec.generate_private_key(ec.SECP256R1())
server = (x509.CertificateBuilder().subject_name(name("localhost")).issuer_name(ca.subject)
          .public_key(server_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - day).not_valid_after(now + 30 * day)
          .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"), x509.DNSName("quendrix.net"),
                                                      x509.DNSName("*.quendrix.net"), x509.DNSName("*.quendrix-test.net"),
                                                      x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                         critical=False)
          .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
          .sign(ca_key, hashes.SHA256()))
write("server.pem", server.public_bytes(serialization.Encoding.PEM))
write("server.key", key_pem(server_key))

bad_key = ec.generate_private_key(ec.SECP256R1())
bad = (x509.CertificateBuilder().subject_name(name("wrong.example")).issuer_name(name("wrong.example"))
       .public_key(bad_key.public_key()).serial_number(x509.random_serial_number())
       .not_valid_before(now - 30 * day).not_valid_after(now - day)
       .add_extension(x509.SubjectAlternativeName([x509.DNSName("wrong.example")]), critical=False)
       .sign(bad_key, hashes.SHA256()))
write("bad.pem", bad.public_bytes(serialization.Encoding.PEM))
write("bad.key", key_pem(bad_key))
