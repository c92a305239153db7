# Prints what python3-icalendar reads from a vCalendar on stdin: for each
# VEVENT its start, end, rule, exclusion dates, recurrence id, alarm
# triggers and attendees, one line each.
import sys
from icalendar import Calendar

cal = Calendar.from_ical(sys.stdin.buffer.read())
for ev in cal.walk("VEVENT"):
    def text(name):
        v = ev.get(name)
        return "" if v is None else v.to_ical().decode()
    exdates = []
    ex = ev.get("EXDATE")
    for group in (ex if isinstance(ex, list) else [ex] if ex is not None else []):
        exdates.extend(d.dt.strftime("%Y%m%dT%H%M%S") for d in group.dts)
    alarms = [str(a.get("TRIGGER").dt) for a in ev.walk("VALARM")]
    attendees = ev.get("ATTENDEE")
    attendees = attendees if isinstance(attendees, list) else [attendees] if attendees is not None else []
    print("DTSTART=%s DTEND=%s RRULE=%s EXDATE=%s RECURRENCE-ID=%s ALARMS=%s ATTENDEES=%s" % (
        text("DTSTART"), text("DTEND"), text("RRULE"), ",".join(exdates), text("RECURRENCE-ID"),
        ",".join(alarms), ",".join(str(a) + "/" + str(a.params.get("ROLE", "")) for a in attendees)))
