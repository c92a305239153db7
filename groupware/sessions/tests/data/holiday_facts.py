"""Prints one line per event of a calendar file, as the test compares them:
summary|start|end|categories|location|alarms (start and end as dates)."""
import sys

import icalendar

with open(sys.argv[1], "rb") as f:
    calendar = icalendar.Calendar.from_ical(f.read())
for event in calendar.walk("VEVENT"):
    categories = event.get("CATEGORIES")
    if categories is not None:
        categories = ",".join(str(c) for c in categories.cats)
    print("|".join([
        str(event.get("SUMMARY", "")),
        event.decoded("DTSTART").isoformat(),
        event.decoded("DTEND").isoformat(),
        categories or "",
        str(event.get("LOCATION", "")),
        str(len(event.walk("VALARM"))),
    ]))
