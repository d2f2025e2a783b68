#include "ui/build_label.h"

#include "platform/package_info.h"

#include <QCoreApplication>
#include <QTimer>

#include <optional>

using namespace Qt::StringLiterals;

namespace {

// The one pending read of the package information: started once, completed once, never freed.
class PackageRead : public QObject
{
    Q_OBJECT
public:
    static PackageRead *shared()
    {
        static auto *read = [] {
            auto *r = new PackageRead;
            // Completes on a later turn of the event loop, as the read of a bundle does.
            QTimer::singleShot(0, r, [r] {
                r->number = packageInfo::buildNumber();
                Q_EMIT r->done();
            });
            return r;
        }();
        return read;
    }
    std::optional<QString> number;
Q_SIGNALS:
    void done();
};

} // namespace

BuildLabel::BuildLabel(QObject *parent)
    : QObject(parent)
{
    connect(PackageRead::shared(), &PackageRead::done, this, &BuildLabel::textChanged);
}

QString BuildLabel::text() const
{
    return textFor(PackageRead::shared()->number.value_or(QString()));
}

QString BuildLabel::textFor(const QString &number)
{
    return number.isEmpty() ? QString() : u"Build "_s + number;
}

#include "build_label.moc"
