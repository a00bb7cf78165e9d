"""A handler for the tests' SMTP server: it takes mail only from a client that logged in with
the login it was given, and keeps each message it takes, as received, in a folder.

    python3 -m aiosmtpd -n -c mail_catcher.Catcher FOLDER USER PASSWORD ...

Each message becomes FOLDER/N.mail (the envelope's sender, its recipients, an empty line, then
the message's bytes), written under another name first, so that a file that is there is whole.
"""

import base64
import os

from aiosmtpd.smtp import AuthResult


class Catcher:
    def __init__(self, folder, user, password):
        self.folder = folder
        self.login = (user.encode(), password.encode())
        self.count = 0

    @classmethod
    def from_cli(cls, parser, *args):
        if len(args) != 3:
            parser.error("Catcher usage: FOLDER USER PASSWORD")
        return cls(*args)

    def _check(self, login, password):
        return AuthResult(success=(login, password) == self.login, handled=False)

    async def auth_PLAIN(self, server, args):
        if len(args) == 1:
            answer = await server.challenge_auth("")
        else:
            answer = base64.b64decode(args[1])
        _, login, password = answer.split(b"\x00")
        return self._check(login, password)

    async def auth_LOGIN(self, server, args):
        login = await server.challenge_auth("User Name\x00")
        password = await server.challenge_auth("Password\x00")
        return self._check(login, password)

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        # aiosmtpd offers a login only after STARTTLS; on a connection that is TLS from its
        # first byte, offer it too.
        if server.transport.get_extra_info("sslcontext") is not None:
            server._auth_require_tls = False
            if not any(line.startswith("250-AUTH") for line in responses):
                responses.insert(-1, "250-AUTH LOGIN PLAIN")
        return responses

    async def handle_MAIL(self, server, session, envelope, address, options):
        if not session.authenticated:
            return "530 5.7.0 Authentication required"
        envelope.mail_from = address
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        path = os.path.join(self.folder, f"{self.count}.mail")
        with open(path + ".part", "wb") as out:
            out.write(envelope.mail_from.encode() + b"\n")
            out.write(" ".join(envelope.rcpt_tos).encode() + b"\n\n")
            out.write(envelope.original_content)
        os.rename(path + ".part", path)
        return "250 OK"
