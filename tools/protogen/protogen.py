#!/usr/bin/env python3
"""Converts the cloud API's schema tables (Markdown) into the .proto files under net/.

Usage: protogen.py TABLES.md REPO_ROOT

The tables describe, per section, the messages (field number, name, type, notes),
enumerations, services and REST mappings of each schema file. What the tables leave to
prose (which file a section belongs to, the import lists, the country codes) is kept in
the configuration below. The output is committed and reviewed; this script only saves
typing it by hand and is not part of the build.
"""
import json
import os
import re
import sys
from collections import OrderedDict

OPENAPI = "net/qorsa/openapi/"
PB = "net/qorsa/protobuf/"

# file -> (package, imports)
FILES = OrderedDict([
    (OPENAPI + "ping.proto", ("net.qorsa.openapi", [])),
    (OPENAPI + "void.proto", ("net.qorsa.openapi", [])),
    (OPENAPI + "color.proto", ("net.qorsa.openapi", [])),
    (OPENAPI + "clientstate.proto", ("net.qorsa.openapi", [])),
    (OPENAPI + "storage.proto", ("net.qorsa.openapi", [OPENAPI + "void.proto"])),
    (OPENAPI + "userseats.proto", ("net.qorsa.openapi", [OPENAPI + "void.proto"])),
    (OPENAPI + "location.proto", ("net.qorsa.openapi", [OPENAPI + "mask.proto"])),
    (OPENAPI + "video.proto", ("net.qorsa.openapi", [])),
    (OPENAPI + "avatar.proto", ("net.qorsa.openapi", [OPENAPI + "color.proto", OPENAPI + "mask.proto"])),
    (OPENAPI + "mask.proto", ("net.qorsa.openapi", ["google/protobuf/descriptor.proto"])),
    (OPENAPI + "credentials.proto", ("net.qorsa.openapi", [])),
    (OPENAPI + "federation.proto", ("net.qorsa.openapi", [])),
    (OPENAPI + "month.proto", ("net.qorsa.openapi", [])),
    (OPENAPI + "language.proto", ("net.qorsa.openapi", ["google/protobuf/descriptor.proto"])),
    (OPENAPI + "country.proto", ("net.qorsa.openapi", ["google/protobuf/descriptor.proto"])),
    (OPENAPI + "error.proto", ("net.qorsa.openapi", [])),
    (OPENAPI + "ref.proto", ("net.qorsa.openapi", [OPENAPI + "federation.proto", OPENAPI + "clientstate.proto"])),
    (OPENAPI + "wopi.proto", ("net.qorsa.openapi", [])),
    (PB + "wrappers.proto", ("net.qorsa.protobuf", [])),
    (PB + "list.proto", ("net.qorsa.protobuf", ["google/protobuf/any.proto"])),
    (PB + "map.proto", ("net.qorsa.protobuf", [])),
    (PB + "stream.proto", ("net.qorsa.protobuf", ["google/protobuf/any.proto"])),
    (OPENAPI + "auth/v2/auth.v2.proto", ("net.qorsa.openapi.auth.v2", [OPENAPI + "ping.proto", OPENAPI + "credentials.proto"])),
    (OPENAPI + "job/v1/job.v1.proto", ("net.qorsa.openapi.job.v1", [OPENAPI + "ping.proto"])),
    (OPENAPI + "feature/v2/feature.v2.proto", ("net.qorsa.openapi.feature.v2", ["google/api/annotations.proto", OPENAPI + "ping.proto"])),
    (OPENAPI + "customer/customer.v2.proto", ("net.qorsa.openapi.customer.v2", [
        OPENAPI + "ping.proto", OPENAPI + "ref.proto", OPENAPI + "credentials.proto", OPENAPI + "language.proto",
        OPENAPI + "country.proto", OPENAPI + "auth/v2/auth.v2.proto", OPENAPI + "file/file.v2.proto",
        OPENAPI + "wopi.proto", OPENAPI + "avatar.proto", "google/api/annotations.proto", PB + "wrappers.proto",
        "google/protobuf/wrappers.proto"])),
    (OPENAPI + "subscription/payment.v2.proto", ("net.qorsa.openapi.subscription.v2", [
        OPENAPI + "ping.proto", OPENAPI + "language.proto", "google/api/annotations.proto", PB + "wrappers.proto",
        OPENAPI + "clientstate.proto"])),
    (OPENAPI + "file/file.v2.proto", ("net.qorsa.openapi.file.v2", [OPENAPI + "ping.proto", OPENAPI + "job/v1/job.v1.proto", "google/api/annotations.proto"])),
    (OPENAPI + "photo/v2/photo.v2.proto", ("net.qorsa.openapi.photo.v2", [
        OPENAPI + "ping.proto", OPENAPI + "location.proto", OPENAPI + "mask.proto", OPENAPI + "avatar.proto",
        "google/api/annotations.proto"])),
    (OPENAPI + "photo/v2/collection.v2.proto", ("net.qorsa.openapi.photo.v2", [
        OPENAPI + "ping.proto", OPENAPI + "month.proto", OPENAPI + "mask.proto", OPENAPI + "photo/v2/photo.v2.proto"])),
    (OPENAPI + "photo/v2/album.v2.proto", ("net.qorsa.openapi.photo.v2", [
        OPENAPI + "ping.proto", OPENAPI + "avatar.proto", OPENAPI + "photo/v2/collection.v2.proto",
        "google/api/annotations.proto"])),
    (OPENAPI + "sharing/v2/sharing.v2.proto", ("net.qorsa.openapi.sharing.v2", [
        "google/api/annotations.proto", OPENAPI + "ping.proto", OPENAPI + "file/file.v2.proto", OPENAPI + "ref.proto",
        OPENAPI + "avatar.proto"])),
    (OPENAPI + "content/v2/content.v2.proto", ("net.qorsa.openapi.content.v2", [OPENAPI + "ping.proto", OPENAPI + "ref.proto", "google/api/annotations.proto"])),
    (OPENAPI + "thumb/v1/thumb.proto", ("net.qorsa.openapi.thumb.v1", [OPENAPI + "ping.proto", OPENAPI + "photo/v2/photo.v2.proto"])),
    (OPENAPI + "device/v2/device.v2.proto", ("net.qorsa.openapi.device.v2", [OPENAPI + "ping.proto", OPENAPI + "job/v1/job.v1.proto", "google/api/annotations.proto"])),
    (OPENAPI + "chore/v1/chore.v1.proto", ("net.qorsa.openapi.chore.v1", [OPENAPI + "ping.proto"])),
    (OPENAPI + "event/v1/event.v1.proto", ("net.qorsa.openapi.event.v1", [OPENAPI + "ping.proto", OPENAPI + "ref.proto", "google/protobuf/any.proto"])),
])

# The file a section's tables belong to when the section itself names none.
SECTION_FILE = {
    "5.101": OPENAPI + "ping.proto",
    "5.104": OPENAPI + "ref.proto",
    "5.105": OPENAPI + "wopi.proto",
    "5.107": OPENAPI + "auth/v2/auth.v2.proto",
    "5.108": OPENAPI + "job/v1/job.v1.proto",
    "5.109": OPENAPI + "feature/v2/feature.v2.proto",
    "5.110": OPENAPI + "customer/customer.v2.proto",
    "5.111": OPENAPI + "subscription/payment.v2.proto",
    "5.112": OPENAPI + "subscription/payment.v2.proto",
    "5.113": OPENAPI + "subscription/payment.v2.proto",
    "6.101": OPENAPI + "file/file.v2.proto",
    "6.102": OPENAPI + "file/file.v2.proto",
    "6.103": OPENAPI + "file/file.v2.proto",
    "6.104": OPENAPI + "photo/v2/photo.v2.proto",
    "6.105": OPENAPI + "photo/v2/collection.v2.proto",
    "6.106": OPENAPI + "photo/v2/album.v2.proto",
    "6.107": OPENAPI + "sharing/v2/sharing.v2.proto",
    "6.108": OPENAPI + "content/v2/content.v2.proto",
    "6.109": OPENAPI + "thumb/v1/thumb.proto",
    "6.110": OPENAPI + "device/v2/device.v2.proto",
    "6.111": OPENAPI + "chore/v1/chore.v1.proto",
    "6.112": OPENAPI + "event/v1/event.v1.proto",
}

# Method tables that stand without a service heading.
SECTION_SERVICE = {
    "6.102": "FileService", "6.103": "FileService",
    "5.112": "SubscriptionService", "5.113": "SubscriptionService",
}

# Services whose methods are tabled in several sections, in their declaration order.
METHOD_ORDER = {
    "FileService": ["Allocate", "CreateFolder", "GetPath", "Copy", "Move", "Delete", "Restore",
                    "DeletePermanently", "ListRevisions", "Search", "RecentFiles", "DownloadZip",
                    "ListFolder", "ListFolderStream", "Ping"],
}

OPTIONS = {
    # option -> (file, extendee, number, type)
    "unmasked": (OPENAPI + "mask.proto", "google.protobuf.MessageOptions", 62295724, "bool"),
    "country_code": (OPENAPI + "country.proto", "google.protobuf.EnumValueOptions", 62295723, "string"),
    "language_code": (OPENAPI + "language.proto", "google.protobuf.EnumValueOptions", 62295727, "string"),
}

# ISO 3166-1 alpha-2 codes of the Country values 1..244, in value order.
COUNTRY_CODES = """
AF AL DZ AS AD AO AI AQ AG AR AM AW AU AT AZ BS BH BD BB BY BE BZ BJ BM BT BO BA BW BV BR
IO BN BG BF BI KH CM CA CV KY CF TD CL CN CX CC CO KM CG CD CK CR CI HR CU CY CZ DK DJ DM
DO EC EG SV GQ ER EE ET FK FO FJ FI FR GF PF TF GA GM GE DE GH GI GR GL GD GP GU GT GG GN
GW GY HT HM VA HN HK HU IS IN ID IR IQ IE IM IL IT JM JP JE JO KZ KE KI KP KR KW KG LA LV
LB LS LR LY LI LT LU MO MK MG MW MY MV ML MT MH MQ MR MU YT MX FM MD MC MN ME MS MA MZ MM
NA NR NP NL NC NZ NI NE NG NU NF MP NO OM PK PW PS PA PG PY PE PH PN PL PT PR QA RE RO RU
RW BL SH KN LC MF PM VC WS SM ST SA SN RS SC SL SG SK SI SB SO ZA GS ES LK SD SR SJ SZ SE
CH SY TW TJ TZ TH TL TG TK TO TT TN TR TM TC TV UG UA AE GB US UM UY UZ VU VE VN VG VI WF
EH YE ZM ZW
""".split()

# Imports that serve options rather than types.
OPTION_IMPORTS = {"google/protobuf/descriptor.proto", OPENAPI + "mask.proto"}

SCALARS = {"double", "float", "int32", "int64", "uint32", "uint64", "sint32", "sint64", "fixed32",
           "fixed64", "sfixed32", "sfixed64", "bool", "string", "bytes"}


class Message:
    def __init__(self, name, file):
        self.name, self.file = name, file
        self.fields = []      # dicts: no, name, type, label, oneof
        self.reserved = []
        self.unmasked = False


class Enum:
    def __init__(self, name, file):
        self.name, self.file = name, file
        self.values = []      # (name, number, option dict)


class Service:
    def __init__(self, name, file):
        self.name, self.file = name, file
        self.methods = OrderedDict()   # name -> (req, resp, kind, rest)


def fail(msg):
    sys.exit("protogen: " + msg)


def table_rows(lines, i):
    """Rows of the Markdown table starting at lines[i] (header), as lists of cells."""
    rows = []
    j = i + 2
    while j < len(lines) and lines[j].startswith("|"):
        cells = [c.strip() for c in lines[j].strip().strip("|").split("|")]
        rows.append(cells)
        j += 1
    return rows, j


def unquote(s):
    return s.strip().strip("`")


def parse(text):
    lines = text.split("\n")
    files = {f: OrderedDict() for f in FILES}   # file -> name -> type object
    services = OrderedDict()
    orders = {}
    section = None
    current = None
    service_of_section = None
    i = 0
    while i < len(lines):
        line = lines[i]
        m = re.match(r"^# Part (\d+\.\d+):", line)
        if m:
            section = m.group(1)
            current = SECTION_FILE.get(section)
            service_of_section = SECTION_SERVICE.get(section)
            i += 1
            continue
        if line.startswith("# "):
            section = None
        if section is None or section.startswith("0."):
            i += 1
            continue
        m = re.match(r'^(?:The )?[Ss]chema file "([^"]+)"', line)
        if m:
            current = m.group(1)
            if current not in FILES:
                fail("unknown file " + current)
        m = re.search(r"top-level messages (?:stand )?in this order: (.*?); then the enumerations (.*?); then the service", line)
        if m:
            orders[current] = re.findall(r"`([A-Za-z0-9_]+)`", m.group(1)) + re.findall(r"`([A-Za-z0-9_]+)`", m.group(2))
        m = re.match(r"^`([A-Z][A-Za-z0-9_.]*)`(.*)$", line)
        if m:
            name, rest = m.group(1), m.group(2)
            nxt = i + 1
            while nxt < len(lines) and lines[nxt].strip() == "":
                nxt += 1
            header = lines[nxt] if nxt < len(lines) else ""
            table_follows = header.startswith("|") and nxt == i + 2
            bucket = files[current]
            if re.match(r"^: no fields", rest):
                if name in bucket:
                    fail("duplicate " + name)
                bucket[name] = Message(name, current)
            elif rest.startswith(" (enumeration") and name == "Country":
                e = Enum(name, current)
                e.values.append(("UNKNOWN_COUNTRY", 0, {}))
                j = i
                while not lines[j].startswith("The names, from value 1"):
                    j += 1
                j += 2
                names = re.findall(r"`([A-Z0-9_]+)`", lines[j])
                if len(names) != len(COUNTRY_CODES):
                    fail("country names %d != codes %d" % (len(names), len(COUNTRY_CODES)))
                for n, (cname, code) in enumerate(zip(names, COUNTRY_CODES), 1):
                    e.values.append((cname, n, {"country_code": code}))
                bucket[name] = e
            elif rest.startswith(" (enumeration") and name == "InteractionTarget":
                e = Enum(name, current)
                j = i + 1
                while not lines[j].startswith("- "):
                    j += 1
                while j < len(lines) and lines[j].startswith("- "):
                    mm = re.match(r"^- (\d+)(?: to (\d+))?: (.*)$", lines[j])
                    first = int(mm.group(1))
                    names = re.findall(r"`([A-Z0-9_]+)`", mm.group(3))
                    if mm.group(2) and int(mm.group(2)) - first + 1 != len(names):
                        fail("bad run " + lines[j])
                    for k, n in enumerate(names):
                        e.values.append((n, first + k, {}))
                    j += 1
                bucket[name] = e
            elif rest.startswith(" (enumeration") and table_follows:
                e = Enum(name, current)
                rows, _ = table_rows(lines, nxt)
                for r in rows:
                    opts = {}
                    if len(r) > 2 and r[2]:
                        opts["language_code"] = r[2].strip('"')
                    e.values.append((unquote(r[1]), int(r[0]), opts))
                if name in bucket:
                    fail("duplicate " + name)
                bucket[name] = e
            elif rest.startswith(" (service") and table_follows:
                svc = services.get(name) or Service(name, current)
                services[name] = svc
                read_methods(lines, nxt, svc)
            elif table_follows and header.startswith("| No."):
                msg = Message(name, current)
                msg.unmasked = "`unmasked`" in rest
                rows, end = table_rows(lines, nxt)
                for r in rows:
                    msg.fields.append(read_field(r, name))
                k = end
                while k < len(lines) and lines[k].strip() == "":
                    k += 1
                mm = re.match(r"^Reserved field numbers: ([0-9, ]+)\.", lines[k])
                if mm:
                    msg.reserved = [int(x) for x in mm.group(1).split(",")]
                if name in bucket:
                    fail("duplicate " + name)
                bucket[name] = msg
            i += 1
            continue
        if line.startswith("| Method | Request") and service_of_section:
            svc = services[service_of_section]
            read_methods(lines, i, svc)
        i += 1
    for name, order in METHOD_ORDER.items():
        svc = services[name]
        if sorted(order) != sorted(svc.methods):
            fail("method order of %s does not match its tables" % name)
        svc.methods = OrderedDict((m, svc.methods[m]) for m in order)
    return files, services, orders


def read_methods(lines, i, svc):
    rows, _ = table_rows(lines, i)
    for r in rows:
        name, req, resp, kind = unquote(r[0]), unquote(r[1]), unquote(r[2]), r[3]
        rest = None
        if len(r) > 4:
            mm = re.match(r'^POST "([^"]+)", body all fields$', r[4])
            if mm:
                rest = mm.group(1)
            elif r[4] not in ("", "none"):
                fail("bad REST mapping " + r[4])
        if kind not in ("unary", "server stream", "bidirectional stream"):
            fail("bad kind " + kind)
        entry = (req, resp, kind, rest)
        if name in svc.methods and svc.methods[name] != entry:
            fail("conflicting rows for %s.%s" % (svc.name, name))
        svc.methods[name] = entry


def read_field(r, owner):
    no, name, typ, notes = int(r[0]), unquote(r[1]), r[2], r[3]
    label = ""
    mm = re.match(r"^repeated (.*)$", typ)
    if mm:
        label, typ = "repeated", mm.group(1)
    mm = re.match(r"^map string to (.*)$", typ)
    key = None
    if mm:
        key, typ = "string", mm.group(1)
    typ = unquote(typ)
    oneof = None
    mm = re.match(r"^oneof `([a-z_]+)`", notes)
    if mm:
        oneof = mm.group(1)
    if notes.startswith("optional (presence kept)"):
        label = "optional"
    return {"no": no, "name": name, "type": typ, "label": label, "oneof": oneof, "key": key}


def resolve(files, services):
    """Full names of every type, and a check that each reference resolves in an imported file."""
    where = {}   # full name -> file
    for f, types in files.items():
        pkg = FILES[f][0]
        for n in types:
            where[pkg + "." + n] = f
    where["google.protobuf.Any"] = "google/protobuf/any.proto"
    where["google.protobuf.BytesValue"] = "google/protobuf/wrappers.proto"

    symbols = set(where)
    for name in list(where):
        parts = name.split(".")
        for k in range(1, len(parts)):
            symbols.add(".".join(parts[:k]))

    def spelled(t, target, scope):
        # The table's own spelling where the schema language resolves it to the same type
        # (innermost scope first, by the first component); otherwise the full name with a
        # leading dot, as for a nested type that shadows a package type of the same name.
        first = t.split(".")[0]
        parts = scope.split(".") if scope else []
        for k in range(len(parts), -1, -1):
            prefix = ".".join(parts[:k])
            if (prefix + "." + first if prefix else first) in symbols:
                return t if (prefix + "." + t if prefix else t) == target else "." + target
        return "." + target

    def full(t, f, scope):
        if t in SCALARS:
            return t
        pkg = FILES[f][0]
        candidates = []
        parts = scope.split(".")
        for k in range(len(parts), -1, -1):
            candidates.append(".".join([pkg] + parts[:k] + [t]))
        candidates.append(t)
        for c in candidates:
            if c in where:
                target = where[c]
                if target != f and target not in FILES[f][1]:
                    fail("%s uses %s from %s without importing it" % (f, c, target))
                used.setdefault(f, set()).add(target)
                return spelled(t, c, FILES[f][0] + ("." + scope if scope else ""))
        fail("unresolved type %s in %s (%s)" % (t, f, scope))

    used = {}
    for f, types in files.items():
        for n, t in types.items():
            if isinstance(t, Message):
                for fld in t.fields:
                    fld["full"] = full(fld["type"], f, n)
    for s in services.values():
        s.full = {}
        for m, (req, resp, kind, rest) in s.methods.items():
            s.full[m] = (full(req, s.file, ""), full(resp, s.file, ""))
    for f, (pkg, imports) in FILES.items():
        for imp in imports:
            if imp not in used.get(f, set()) and imp not in OPTION_IMPORTS:
                if not (imp == "google/api/annotations.proto" and any(
                        s.file == f and any(r[3] for r in s.methods.values()) for s in services.values())):
                    print("protogen: note: %s imports %s without using a type of it" % (f, imp))


def emit_message(out, msg, children, indent):
    pad = "  " * indent
    short = msg.name.split(".")[-1]
    out.append("%smessage %s {" % (pad, short))
    if msg.unmasked:
        opt = "unmasked" if FILES[msg.file][0] == "net.qorsa.openapi" else "net.qorsa.openapi.unmasked"
        out.append("%s  option (%s) = true;" % (pad, opt))
    if msg.reserved:
        out.append("%s  reserved %s;" % (pad, ", ".join(str(x) for x in msg.reserved)))
    for child in children.get(msg.name, []):
        emit(out, child, children, indent + 1)
    # Fields in declaration order; consecutive members of a oneof form its block. A oneof's
    # members are contiguous in every table.
    k = 0
    fields = msg.fields
    seen_oneofs = set()
    while k < len(fields):
        fld = fields[k]
        if fld["oneof"]:
            name = fld["oneof"]
            if name in seen_oneofs:
                fail("oneof %s of %s is split" % (name, msg.name))
            seen_oneofs.add(name)
            out.append("%s  oneof %s {" % (pad, name))
            while k < len(fields) and fields[k]["oneof"] == name:
                out.append("%s    %s %s = %d;" % (pad, fields[k]["full"], fields[k]["name"], fields[k]["no"]))
                k += 1
            out.append("%s  }" % pad)
            continue
        if fld["key"]:
            decl = "map<string, %s>" % fld["full"]
        else:
            decl = (fld["label"] + " " if fld["label"] else "") + fld["full"]
        out.append("%s  %s %s = %d;" % (pad, decl, fld["name"], fld["no"]))
        k += 1
    out.append("%s}" % pad)


def emit_enum(out, e, indent):
    pad = "  " * indent
    out.append("%senum %s {" % (pad, e.name.split(".")[-1]))
    for name, num, opts in e.values:
        o = ""
        if opts:
            (k, v), = opts.items()
            o = ' [(%s) = "%s"]' % (k, v)
        out.append("%s  %s = %d%s;" % (pad, name, num, o))
    out.append("%s}" % pad)


def emit(out, t, children, indent):
    if isinstance(t, Message):
        emit_message(out, t, children, indent)
    else:
        emit_enum(out, t, indent)


def render(f, types, services, orders):
    pkg, imports = FILES[f]
    out = ['syntax = "proto3";', "", "package %s;" % pkg, ""]
    for imp in imports:
        out.append('import "%s";' % imp)
    if imports:
        out.append("")
    for opt, (ofile, extendee, number, typ) in OPTIONS.items():
        if ofile == f:
            out += ["extend %s {" % extendee, "  %s %s = %d;" % (typ, opt, number), "}", ""]
    children = {}
    top = []
    for n, t in types.items():
        if "." in n:
            parent = n.rsplit(".", 1)[0]
            if parent not in types:
                fail("nested %s without parent in %s" % (n, f))
            children.setdefault(parent, []).append(t)
        else:
            top.append(t)
    if f in orders:
        order = orders[f]
        if sorted(order) != sorted(t.name for t in top):
            fail("declared order of %s does not match its tables: %s" % (f, set(order) ^ {t.name for t in top}))
        byname = {t.name: t for t in top}
        top = [byname[n] for n in order]
    for t in top:
        emit(out, t, children, 0)
        out.append("")
    for s in services.values():
        if s.file != f:
            continue
        out.append("service %s {" % s.name)
        for m, (req, resp, kind, rest) in s.methods.items():
            freq, fresp = s.full[m]
            cs = "stream " if kind == "bidirectional stream" else ""
            ss = "stream " if kind != "unary" else ""
            if rest:
                out.append("  rpc %s(%s%s) returns (%s%s) {" % (m, cs, freq, ss, fresp))
                out.append('    option (google.api.http) = {post: "%s" body: "*"};' % rest)
                out.append("  }")
            else:
                out.append("  rpc %s(%s%s) returns (%s%s);" % (m, cs, freq, ss, fresp))
        out.append("}")
        out.append("")
    while out[-1] == "":
        out.pop()
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 3:
        fail("usage: protogen.py TABLES.md REPO_ROOT")
    text = open(sys.argv[1], encoding="utf-8").read()
    files, services, orders = parse(text)
    resolve(files, services)
    for f, types in files.items():
        if not types and not any(s.file == f for s in services.values()):
            fail("no types for " + f)
        path = os.path.join(sys.argv[2], f)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as fh:
            fh.write(render(f, types, services, orders))
    iso = "/usr/share/iso-codes/json/iso_3166-1.json"
    if os.path.exists(iso):
        codes = {c["alpha_2"] for c in json.load(open(iso))["3166-1"]}
        missing = codes - set(COUNTRY_CODES) - {"AX", "BQ", "CW", "SS", "SX"}
        extra = set(COUNTRY_CODES) - codes
        if missing or extra or len(set(COUNTRY_CODES)) != len(COUNTRY_CODES):
            fail("country codes: missing %s, unknown %s" % (sorted(missing), sorted(extra)))


if __name__ == "__main__":
    main()
