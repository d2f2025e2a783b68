#!/bin/zsh
# find_contact: looks people up in Contacts by part of a name, company or email address and prints
# one JSON object per person found (at most 15).

if [[ -z "$1" ]]; then
  print -r -u 2 -- "usage: find_contact <name, company or email fragment>"
  exit 2
fi

exec osascript -l JavaScript - "$1" <<'JXA'
function run(argv) {
  const typed = argv[0];
  const q = typed.toLowerCase();
  const contacts = Application("Contacts");
  // One request each: a call per person per property would take minutes on a large address book.
  const people = contacts.people();
  const names = contacts.people.name();
  const organizations = contacts.people.organization();
  const searchEmails = q.includes("@") || q.includes(".");
  const lines = [];
  for (let i = 0; i < people.length && lines.length < 15; i++) {
    const person = people[i];
    const n = names[i] || "";
    const o = organizations[i] || "";
    let emails = null;
    let hit = n.toLowerCase().includes(q) || o.toLowerCase().includes(q);
    if (!hit && searchEmails) {
      emails = person.emails.value();
      hit = emails.some(e => String(e).toLowerCase().includes(q));
    }
    if (!hit) continue;
    if (emails === null) emails = person.emails.value();
    // Built-in labels come back wrapped, as in _$!<Mobile>!$_; print the bare word.
    const phones = person.phones().map(p => ({
      label: (p.label() || "").replace(/[_$!<>]/g, ""),
      number: p.value(),
    }));
    lines.push(JSON.stringify({
      name: n,
      company: o,
      jobTitle: person.jobTitle() || "",
      emails: emails,
      phones: phones,
    }));
  }
  if (lines.length === 0) return 'no match in Contacts for "' + typed + '"';
  return lines.join("\n");
}
JXA
