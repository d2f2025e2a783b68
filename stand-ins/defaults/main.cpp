// Stand-in for macOS `defaults read` (see stand-ins/README.md).
//
//   defaults read <domain> [<key>]
//   defaults write <domain> <key> <string>
//
// The app's own domain is read from its preferences store, so what the app stored is what a script
// reads back. A domain that is a path names a property list file (".plist" may be left off, as with
// the real program), such as an app's Contents/Info. Any other domain does not exist. Values print as
// the real program prints them: a string as it is, a number in decimal, a boolean as 1 or 0; a whole
// domain as `{ key = value; }` lines. Missing domains and keys fail as the real program does, on
// standard error with status 1.
#include "platform/preferences.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSettings>
#include <QXmlStreamReader>

#include <cstdio>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

void print(FILE *to, const QString &text)
{
    std::fputs(text.toUtf8().constData(), to);
}

int domainMissing(const QString &domain)
{
    print(stderr, u"\nDomain "_s + domain + u" does not exist\n"_s);
    return 1;
}

int keyMissing(const QString &domain, const QString &key)
{
    print(stderr, u"\nThe domain/default pair of ("_s + domain + u", "_s + key + u") does not exist\n"_s);
    return 1;
}

// A top-level value of a property list as `defaults` prints it. Nested arrays and dictionaries
// print as a placeholder: nothing here needs more.
QString scalar(QXmlStreamReader &xml)
{
    const QString kind = xml.name().toString();
    if (kind == u"true"_s || kind == u"false"_s) {
        xml.skipCurrentElement();
        return kind == u"true"_s ? u"1"_s : u"0"_s;
    }
    if (kind == u"array"_s || kind == u"dict"_s) {
        xml.skipCurrentElement();
        return kind == u"array"_s ? u"(\n)"_s : u"{\n}"_s;
    }
    return xml.readElementText();
}

// The top-level dictionary of an XML property list, or nothing when the file is not one.
std::optional<QMap<QString, QString>> readPlist(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QXmlStreamReader xml(&file);
    QMap<QString, QString> values;
    if (!xml.readNextStartElement() || xml.name() != u"plist"_s)
        return std::nullopt;
    if (!xml.readNextStartElement() || xml.name() != u"dict"_s)
        return std::nullopt;
    QString key;
    while (xml.readNextStartElement()) {
        if (xml.name() == u"key"_s) {
            key = xml.readElementText();
            continue;
        }
        values.insert(key, scalar(xml));
    }
    if (xml.hasError())
        return std::nullopt;
    return values;
}

int readFile(QString path, const QString &key)
{
    if (!QFileInfo::exists(path) && !path.endsWith(u".plist"_s))
        path += u".plist"_s;
    const std::optional<QMap<QString, QString>> values = readPlist(path);
    if (!values)
        return domainMissing(path);
    if (key.isEmpty()) {
        print(stdout, u"{\n"_s);
        for (auto it = values->begin(); it != values->end(); ++it)
            print(stdout, u"    "_s + it.key() + u" = "_s + it.value() + u";\n"_s);
        print(stdout, u"}\n"_s);
        return 0;
    }
    if (!values->contains(key))
        return keyMissing(path, key);
    print(stdout, values->value(key) + u'\n');
    return 0;
}

int readPreferences(const QString &domain, const QString &key)
{
    if (!QFileInfo::exists(Preferences::location()))
        return domainMissing(domain);
    if (key.isEmpty()) {
        const QSettings settings(Preferences::location(), QSettings::IniFormat);
        print(stdout, u"{\n"_s);
        for (const QString &name : settings.allKeys())
            print(stdout, u"    \""_s + name + u"\" = "_s + settings.value(name).toString() + u";\n"_s);
        print(stdout, u"}\n"_s);
        return 0;
    }
    const std::optional<QString> value = Preferences().text(key);
    if (!value)
        return keyMissing(domain, key);
    print(stdout, *value + u'\n');
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const bool write = args.size() == 4 && args.at(0) == u"write"_s;
    if (!write && (args.size() < 2 || args.size() > 3 || args.at(0) != u"read"_s)) {
        print(stderr,
            u"defaults stand-in: only `defaults read <domain> [<key>]` and `defaults write <domain> <key> <string>` are supported\n"_s);
        return 64;
    }
    const QString domain = args.at(1);
    if (write) {
        // Only the app's own store can be written, as a string: what the demo needs to leave a key.
        if (domain != QLatin1StringView(Preferences::domain))
            return domainMissing(domain);
        Preferences().setText(args.at(2), args.at(3));
        return 0;
    }
    const QString key = args.value(2);
    if (domain.startsWith(u'/'))
        return readFile(domain, key);
    if (domain == QLatin1StringView(Preferences::domain))
        return readPreferences(domain, key);
    return domainMissing(domain);
}
