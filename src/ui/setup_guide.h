#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

// One line of the setup guide: a paragraph or bullet, a heading, or a numbered step.
struct GuideLine {
    Q_GADGET
    Q_PROPERTY(QString kind MEMBER kind CONSTANT)
    Q_PROPERTY(QString text MEMBER text CONSTANT)
    Q_PROPERTY(int number MEMBER number CONSTANT)
public:
    QString kind; // "paragraph", "heading" or "step"
    QString text;
    int number = 0; // steps only: 1, 2, ... again from 1 under each heading

    bool operator==(const GuideLine &other) const = default;
};

// The setup guide: fixed text that explains Parlevo to a new user and walks them through installing
// and pairing. The install line and the download page are the build settings.
class SetupGuide : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList lines READ linesForView CONSTANT)
public:
    using QObject::QObject;

    //! The guide's lines in order, with `installCommand` and `downloadPage` in their steps.
    static QList<GuideLine> lines(const QString &installCommand, const QString &downloadPage);
    //! The same with the build settings.
    static QList<GuideLine> lines();

private:
    QVariantList linesForView() const;
};
