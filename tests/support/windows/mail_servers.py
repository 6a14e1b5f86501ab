# The mail servers of the Windows tests, run on the host by scripts/check-windows for the
# whole run (a Windows process cannot stop a host process that Wine starts for it): one
# aiosmtpd listener on 127.0.0.1 per way of delivering, each writing what it receives to
# <folder>/mail/<name>/NNNN.json as the Linux tests' server does, and <folder>/ports.json
# naming each listener's port once all of them listen.
#
# usage: mail_servers.py folder user password cert key untrusted-cert untrusted-key
import email, email.policy, json, os, socket, ssl, sys, time
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

folder, user, password, cert, key, untrusted_cert, untrusted_key = sys.argv[1:8]


class BoundController(Controller):
    def __init__(self, listener, *args, **kwargs):
        self.listener = listener
        super().__init__(*args, port=listener.getsockname()[1], **kwargs)

    def _create_server(self):
        return self.loop.create_server(self._factory_invoker, sock=self.listener,
                                       ssl=self.ssl_context)


def parsed(content):
    message = email.message_from_bytes(content, policy=email.policy.default)
    headers = {name: str(value) for name, value in message.items()}
    date = message["Date"]
    defects = [type(d).__name__ for d in message.defects]
    for value in message.values():
        defects += [type(d).__name__ for d in getattr(value, "defects", ())]
    when = int(date.datetime.timestamp()) if date is not None and date.datetime else 0
    return headers, when, defects


class Handler:
    def __init__(self, name):
        self.folder = os.path.join(folder, "mail", name)
        os.makedirs(self.folder, exist_ok=True)
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        path = os.path.join(self.folder, "%04d" % self.count)
        headers, date, defects = parsed(envelope.original_content or envelope.content)
        with open(path + ".tmp", "w") as out:
            json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                       "content": envelope.content.decode("utf-8", "replace"),
                       "headers": headers, "date": date, "defects": defects}, out)
        os.rename(path + ".tmp", path + ".json")
        return "250 OK"


def authenticate(server, session, envelope, mechanism, auth_data):
    return AuthResult(success=auth_data.login == user.encode()
                      and auth_data.password == password.encode(), handled=False)


def context(cert, key):
    made = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    made.load_cert_chain(cert, key)
    return made


trusted = context(cert, key)
login = dict(tls_context=trusted, require_starttls=True, authenticator=authenticate,
             auth_required=True)
kinds = {
    "starttls": login,
    "starttls-plain": dict(login, auth_exclude_mechanism=["LOGIN"]),
    "tls": dict(ssl_context=trusted),
    "untrusted": dict(ssl_context=context(untrusted_cert, untrusted_key)),
    "relay": {},
}
ports = {}
controllers = []
for name, options in kinds.items():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    controller = BoundController(listener, Handler(name), hostname="127.0.0.1", **options)
    controller.start()
    controllers.append(controller)
    ports[name] = listener.getsockname()[1]
with open(os.path.join(folder, "ports.tmp"), "w") as out:
    json.dump(ports, out)
os.rename(os.path.join(folder, "ports.tmp"), os.path.join(folder, "ports.json"))
while True:
    time.sleep(3600)
