/*
 * Feeds QML the sender cards and the Mail account offers, and runs the dialogs that write changes
 * back. The live stream replaces or clears m_senders and emits changed(); cards() and offers() are
 * then worked out afresh from m_senders and m_accounts at each read. A dialog saves or deletes
 * through Api and closes itself without touching the editor's list. Its coroutines may outlast it,
 * so after a wait they look at it through a QPointer first.
 */
#include "ui/senders_editor.h"

#include "core/coro.h"
#include "data/api.h"

#include <QQmlEngine>
#include <QSet>

using namespace Qt::StringLiterals;

QVariantList mailAccountsToView(const QList<MailAccount> &accounts)
{
    QVariantList out;
    for (const MailAccount &a : accounts)
        out.append(QVariantMap{ { u"address"_s, a.address }, { u"name"_s, a.name } });
    return out;
}

// Entries are not dropped: a missing key gives an empty string, and a value that is not a map
// gives an account with both fields empty.
QList<MailAccount> mailAccountsFromView(const QVariantList &accounts)
{
    QList<MailAccount> out;
    for (const QVariant &a : accounts) {
        const QVariantMap m = a.toMap();
        out.append({ m.value(u"address"_s).toString(), m.value(u"name"_s).toString() });
    }
    return out;
}

SendersEditorState::SendersEditorState(QObject *parent)
    : QObject(parent)
    , m_live(Api::senders(this))
{
    connect(m_live, &Live::data, this, [this](const QVariant &value) {
        m_senders = value.value<QList<Sender>>();
        Q_EMIT changed();
    });
    // Until the next list arrives the editor has none: no cards, every Mail account offered.
    connect(m_live, &Live::failed, this, [this] {
        m_senders.reset();
        Q_EMIT changed();
    });
    // Started last, with both handlers connected, so that a list or failure delivered at once is
    // not missed.
    m_live->listen();
}

void SendersEditorState::setMailAccounts(const QList<MailAccount> &accounts)
{
    m_accounts = accounts;
    Q_EMIT changed();
}

void SendersEditorState::setMailAccounts(const QVariantList &accounts)
{
    setMailAccounts(mailAccountsFromView(accounts));
}

QVariantList SendersEditorState::mailAccountsForView() const
{
    return mailAccountsToView(m_accounts);
}

QList<MailAccount> SendersEditorState::offers() const
{
    QSet<QString> listed;
    for (const Sender &s : m_senders.value_or(QList<Sender>()))
        listed.insert(s.address.toLower());
    QList<MailAccount> out;
    for (const MailAccount &a : m_accounts)
        if (!listed.contains(a.address.toLower()))
            out.append(a);
    return out;
}

QVariantList SendersEditorState::offersForView() const
{
    return mailAccountsToView(offers());
}

QVariantList SendersEditorState::cards() const
{
    QVariantList out;
    const QList<Sender> senders = m_senders.value_or(QList<Sender>());
    for (qsizetype i = 0; i < senders.size(); ++i) {
        const Sender &s = senders[i];
        QStringList parts;
        // Being first in the list is what makes a sender the default. A first sender used for
        // "Work" reads "Default · Work"; a later one with no use has an empty subtitle.
        if (i == 0)
            parts << u"Default"_s;
        if (!s.useFor.isEmpty())
            parts << s.useFor;
        out.append(QVariantMap{
            { u"title"_s, s.name + u" <"_s + s.address + u'>' }, { u"subtitle"_s, parts.join(u" · "_s) } });
    }
    return out;
}

namespace {

// A dialog belongs to its editor until it closes, whoever asked for it.
SenderDialogState *owned(SenderDialogState *dialog)
{
    // Keeps the QML engine's garbage collector from deleting a dialog returned by an invokable
    // call. It goes in close(), or with the editor that is its parent.
    QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
    return dialog;
}

} // namespace

SenderDialogState *SendersEditorState::edit(int card)
{
    // `card` is an index into the list behind cards(). With no list, or an index outside it, QML
    // gets null and must open nothing.
    if (!m_senders || card < 0 || card >= m_senders->size())
        return nullptr;
    const Sender sender = m_senders->at(card);
    // The dialog works on a copy and keeps the sender's stored position, which need not equal the
    // card index.
    return owned(new SenderDialogState(sender, sender.position, std::nullopt, this));
}

SenderDialogState *SendersEditorState::addNew()
{
    // The number of listed addresses serves as the new position: 3 when three are listed, 0 while
    // there is no list.
    return owned(new SenderDialogState(std::nullopt, count(), std::nullopt, this));
}

SenderDialogState *SendersEditorState::addOffer(int offer)
{
    const QList<MailAccount> all = offers();
    if (offer < 0 || offer >= all.size())
        return nullptr;
    return owned(new SenderDialogState(std::nullopt, count(), all[offer], this));
}

SenderDialogState::SenderDialogState(
    std::optional<Sender> sender, int position, std::optional<MailAccount> prefill, QObject *parent)
    : QObject(parent)
    , m_sender(std::move(sender))
    , m_position(position)
{
    // An existing sender wins over a prefill, and with neither the fields stay empty. A prefilled
    // account's name doubles as the first sign-off.
    if (m_sender) {
        m_address = m_sender->address;
        m_name = m_sender->name;
        m_use = m_sender->useFor;
        m_signOff = m_sender->signOff;
    } else if (prefill) {
        m_address = prefill->address;
        m_name = prefill->name;
        m_signOff = prefill->name;
    }
}

QString SenderDialogState::title() const
{
    return m_sender ? u"Send-from address"_s : u"Add a send-from address"_s;
}

QString SenderDialogState::saveFailedText()
{
    return u"Could not save: check the address is a real email address."_s;
}

void SenderDialogState::setFields(QString address, QString name, QString use, QString signOff)
{
    m_address = std::move(address);
    m_name = std::move(name);
    m_use = std::move(use);
    m_signOff = std::move(signOff);
    Q_EMIT fieldsChanged();
}

QCoro::Task<> SenderDialogState::saveNow()
{
    // A second press while a save is under way does nothing, so one dialog has one save running at
    // a time.
    if (m_saving)
        co_return;
    m_saving = true;
    m_error.clear();
    Q_EMIT stateChanged();
    const QPointer<SenderDialogState> self(this);
    const std::optional<QString> id = m_sender ? std::optional<QString>(m_sender->id) : std::nullopt;
    bool saved = true;
    try {
        co_await Api::saveSender(m_address, id, m_name, m_position, m_signOff, m_use);
    } catch (const std::exception &) {
        // Whatever the cause (a refused row, no connection), the user is told the same.
        saved = false;
    }
    // During the wait the dialog may have been deleted, or cancelled and be awaiting deletion.
    // Cancelling does not call back the request; its outcome just goes unshown.
    if (!self || !self->m_open)
        co_return;
    // m_saving stays true here, so no further save can start before the object is deleted. Only a
    // failure clears it, to let the user try again.
    if (saved) {
        self->close();
        co_return;
    }
    self->m_error = saveFailedText();
    self->m_saving = false;
    Q_EMIT self->stateChanged();
}

QCoro::Task<> SenderDialogState::removeNow()
{
    // Only a dialog opened on an existing sender has an id to delete by.
    if (!m_sender)
        co_return;
    const QPointer<SenderDialogState> self(this);
    // Not caught: a failed removal leaves the dialog open and shows nothing.
    co_await Api::deleteSender(m_sender->id);
    if (self && self->m_open)
        self->close();
}

void SenderDialogState::save()
{
    detach(saveNow(), "Saving a send-from address");
}

void SenderDialogState::remove()
{
    detach(removeNow(), "Removing a send-from address");
}

void SenderDialogState::close()
{
    if (!m_open)
        return;
    // Cleared before closed() is emitted, so a handler that calls close() again returns at once.
    // Deletion waits for the event loop because saveNow(), removeNow() or a QML handler may still
    // be running on this object.
    m_open = false;
    Q_EMIT closed();
    deleteLater();
}
