#!/bin/zsh
# mail_search: looks through Apple Mail's index for addresses and subjects that contain a text, and
# prints the 12 newest of each as rows under a header line.

if [[ -z "$1" ]]; then
  print -r -u 2 -- "usage: mail_search <name, address or subject fragment>"
  exit 2
fi

db="$HOME/Library/Mail/V10/MailData/Envelope Index"
# Inside SQL string literals: every ' doubled. % and _ keep their LIKE meaning.
q=${1//\'/\'\'}

exec sqlite3 -readonly -header -separator ' | ' "file:$db?mode=ro" "
with hits as (
  select ROWID as id, address, comment from addresses
  where address like '%$q%' or comment like '%$q%'
),
involved as (
  select h.id as id, m.ROWID as message, m.date_received as received
  from hits h join messages m on m.sender = h.id
  union
  select h.id, m.ROWID, m.date_received
  from hits h join recipients r on r.address = h.id join messages m on m.ROWID = r.message
)
select 'ADDRESS' as kind, h.address as address, h.comment as name, count(i.message) as messages,
  date(max(i.received), 'unixepoch') as latest
from hits h left join involved i on i.id = h.id
group by h.id
order by max(i.received) desc
limit 12;
select 'SUBJECT' as kind, date(m.date_received, 'unixepoch') as date, s.subject as subject,
  a.address as sender,
  (select group_concat(address, ', ') from (
     select ra.address as address from recipients r join addresses ra on ra.ROWID = r.address
     where r.message = m.ROWID order by r.type, r.position)) as recipients
from messages m join subjects s on s.ROWID = m.subject
left join addresses a on a.ROWID = m.sender
where s.subject like '%$q%' and m.deleted = 0
order by m.date_received desc
limit 12;"
