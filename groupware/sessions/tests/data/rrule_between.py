# For each line "yyyymmdd RRULE from to exdates" on stdin (exdates: "-" or
# yyyymmdd values joined by ","), the days of the rule's occurrences from
# "from" to "to" (both yyyymmdd, included) as one line of yyyymmdd values
# (python3-dateutil's rrule and rruleset).
import datetime
import sys

from dateutil import rrule


def day(text):
    return datetime.datetime.strptime(text, "%Y%m%d")


for line in sys.stdin:
    start, rule, first, last, exdates = line.split()
    rules = rrule.rruleset()
    rules.rrule(rrule.rrulestr(rule, dtstart=day(start)))
    if exdates != "-":
        for ex in exdates.split(","):
            rules.exdate(day(ex))
    print(" ".join(d.strftime("%Y%m%d") for d in rules.between(day(first), day(last), inc=True)))
