#pragma once

#include <QString>

// A send-from address as the worker's pure logic reads it: the fields of a `senders` row, named as
// the rest of the app names them. Stands in until the shared data records provide the one Sender.
struct Sender {
    QString id;
    QString address;
    QString name;
    QString useFor; // empty when the row holds null
    QString signOff; // may hold line feeds; empty when the row holds null
    int position = 0;
};
