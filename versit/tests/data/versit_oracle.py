# Reads a versit file with Python's vobject or icalendar and prints what they
# understood, one property a line as "NAME<TAB>value", values with backslash,
# CR, LF and TAB escaped. The versit suite writes files with our writer and
# compares these lines with the values it wrote.
#
#   versit_oracle.py vcard FILE            every property of every card (vobject)
#   versit_oracle.py ical-vobject FILE     events, their alarms and zoned times (vobject)
#   versit_oracle.py ical-icalendar FILE   the same through icalendar
#   versit_oracle.py calendar FILE         zones, and per event or task its start, end or due
#                                          date, zone, rule and exceptions (icalendar), times
#                                          in UTC
import base64
import datetime
import sys


def esc(value):
    return str(value).replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n").replace("\t", "\\t")


def emit(out, name, value):
    out.append(name + "\t" + esc(value))


def text_of(value):
    if isinstance(value, bytes):
        return "base64:" + base64.b64encode(value).decode("ascii")
    if isinstance(value, list):
        return "|".join(text_of(v) for v in value)
    return str(value)


def vcards(text, out):
    import vobject

    for card in vobject.readComponents(text):
        for child in card.getChildren():
            value = child.value
            if child.name == "N":
                value = ";".join(text_of(getattr(value, f)) for f in ("family", "given", "additional", "prefix", "suffix"))
            elif child.name == "ADR":
                value = ";".join(
                    text_of(getattr(value, f)) for f in ("box", "extended", "street", "city", "region", "code", "country"))
            else:
                value = text_of(value)
            params = ";".join(k + "=" + ",".join(v) for k, v in sorted(child.params.items()))
            emit(out, child.name + (";" + params if params else ""), value)


def ical_vobject(text, out):
    import vobject

    cal = vobject.readOne(text)
    for event in cal.vevent_list:
        for child in event.getChildren():
            if child.name in ("DTSTART", "DTEND"):
                emit(out, child.name, child.value.isoformat())
                if isinstance(child.value, datetime.datetime):
                    # The offset comes from the VTIMEZONE rules the file carries.
                    emit(out, child.name + "-UTC", child.value.utcoffset())
            elif child.name == "VALARM":
                emit(out, "VALARM-TRIGGER", child.trigger.value)
                emit(out, "VALARM-ACTION", child.action.value)
            else:
                emit(out, child.name, text_of(child.value))


def ical_icalendar(text, out):
    import icalendar

    cal = icalendar.Calendar.from_ical(text)
    for comp in cal.walk("VEVENT"):
        for name, value in comp.property_items(recursive=False, sorted=False):
            if name in ("BEGIN", "END"):
                continue
            if hasattr(value, "dt"):
                value = value.dt.isoformat()
            elif name == "CATEGORIES":
                value = "|".join(str(c) for c in value.cats)
            elif hasattr(value, "to_ical") and not isinstance(value, str):
                value = value.to_ical().decode("utf-8")
            emit(out, name, value)
        for alarm in comp.walk("VALARM"):
            emit(out, "VALARM-TRIGGER", alarm["TRIGGER"].dt)


def utc_text(value):
    if not isinstance(value, datetime.datetime):
        return value.strftime("%Y%m%d")
    if value.tzinfo is None:
        return value.strftime("%Y%m%dT%H%M%S")
    return value.astimezone(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")


def rule_text(value):
    parts = value.to_ical().decode("ascii").split(";")
    return ";".join(sorted(p for p in parts if p != "INTERVAL=1"))


def calendar(text, out):
    import icalendar

    cal = icalendar.Calendar.from_ical(text)
    for comp in cal.subcomponents:
        if comp.name == "VTIMEZONE":
            emit(out, "VTIMEZONE", comp["TZID"])
            continue
        if comp.name not in ("VEVENT", "VTODO"):
            continue
        emit(out, comp.name, comp.get("UID", ""))
        for name in ("DTSTART", "DUE" if comp.name == "VTODO" else "DTEND"):
            if name in comp:
                emit(out, name, utc_text(comp.decoded(name)) + " " + comp[name].params.get("TZID", "-"))
        if "RRULE" in comp:
            emit(out, "RRULE", rule_text(comp["RRULE"]))
        exdates = comp.get("EXDATE", [])
        for exdate in exdates if isinstance(exdates, list) else [exdates]:
            for d in exdate.dts:
                emit(out, "EXDATE", utc_text(d.dt))


def main():
    mode, path = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8", newline="") as f:
        text = f.read()
    out = []
    modes = {"vcard": vcards, "ical-vobject": ical_vobject, "ical-icalendar": ical_icalendar, "calendar": calendar}
    modes[mode](text, out)
    sys.stdout.write("".join(line + "\n" for line in out))


main()
