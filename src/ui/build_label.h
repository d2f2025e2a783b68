#pragma once

#include <QObject>
#include <QString>

// The build label's text. Every label shares one process-wide read of the package information, started
// by the first label made; until it has completed (and if it gives no number) the text is empty, so a
// label holds its place without ever showing "Build " alone.
class BuildLabel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString text READ text NOTIFY textChanged)
public:
    explicit BuildLabel(QObject *parent = nullptr);

    QString text() const;

    //! "Build " and `number`; empty text for an empty number.
    static QString textFor(const QString &number);

Q_SIGNALS:
    void textChanged();
};
