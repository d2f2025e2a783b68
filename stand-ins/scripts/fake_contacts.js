// A stand-in for JXA's Application("Contacts"), built from a list of people in Contacts' order:
//   [{ "name", "firstName", "lastName", "organization", "jobTitle",
//      "emails": [{ "value", "label" }], "phones": [{ "value", "label" }] }, ...]
// Object specifiers behave as in JXA: `people` is callable (a list of person specifiers) and also
// answers bulk property reads (`people.name()` is one list, missing values are null).
'use strict';

// A function's own `name` and `length` are read-only, so JXA-style accessors on a callable
// specifier have to be defined rather than assigned.
function put(target, key, value) {
  Object.defineProperty(target, key, { value, writable: true, configurable: true, enumerable: true });
  return target;
}

const orNull = v => (v === undefined ? null : v);

function infoItem(item, index) {
  return {
    value: () => orNull(item.value),
    label: () => orNull(item.label),
    id: () => orNull(item.id) ?? String(index),
  };
}

function infoList(items) {
  const list = () => items.map(infoItem);
  put(list, 'value', () => items.map(i => orNull(i.value)));
  put(list, 'label', () => items.map(i => orNull(i.label)));
  put(list, 'id', () => items.map((i, n) => orNull(i.id) ?? String(n)));
  return list;
}

const scalarProperties = ['id', 'name', 'firstName', 'lastName', 'middleName', 'nickname', 'organization',
  'jobTitle', 'department', 'note'];

function person(p, index) {
  const specifier = {};
  for (const key of scalarProperties) specifier[key] = () => (key === 'id' ? p.id ?? `P${index}:ABPerson` : orNull(p[key]));
  specifier.emails = infoList(p.emails || []);
  specifier.phones = infoList(p.phones || []);
  return specifier;
}

function test(value, condition) {
  if (condition !== null && typeof condition === 'object') {
    if ('_contains' in condition) return typeof value === 'string' && value.includes(condition._contains);
    if ('_beginsWith' in condition) return typeof value === 'string' && value.startsWith(condition._beginsWith);
    if ('_endsWith' in condition) return typeof value === 'string' && value.endsWith(condition._endsWith);
    if ('_equals' in condition) return value === condition._equals;
    throw new Error('Contacts stand-in: unsupported whose test ' + Object.keys(condition).join(','));
  }
  return value === condition;
}

function people(rows) {
  const all = () => rows.map((r, i) => person(r, i));
  for (const key of scalarProperties) put(all, key, () => rows.map((r, i) => (key === 'id' ? r.id ?? `P${i}:ABPerson` : orNull(r[key]))));
  for (const key of ['emails', 'phones']) {
    put(all, key, {
      value: () => rows.map(r => (r[key] || []).map(i => orNull(i.value))),
      label: () => rows.map(r => (r[key] || []).map(i => orNull(i.label))),
    });
  }
  put(all, 'whose', filter => people(rows.filter(r =>
    Object.entries(filter).every(([key, condition]) => test(orNull(r[key]), condition)))));
  put(all, 'length', rows.length);
  return all;
}

function contactsApp(rows) {
  return { people: people(rows), includeStandardAdditions: false, running: () => true };
}

module.exports = { contactsApp };
