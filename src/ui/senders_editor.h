#pragma once

#include "data/models.h"
#include "mac/system.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <optional>

class Live;
class SenderDialogState;

// Mail accounts as QML sees them: a list of {address, name} maps, and back.
QVariantList mailAccountsToView(const QList<MailAccount> &accounts);
QList<MailAccount> mailAccountsFromView(const QVariantList &accounts);

// The send-from addresses section: the live list of the user's addresses as cards, the Mail accounts
// not yet listed as offers, and the dialogs that add, change or remove one address. The list is only
// ever read from the live stream: a save or a removal shows once the stream brings the new list.
class SendersEditorState : public QObject
{
    Q_OBJECT
    // The Mail accounts to offer, as the dashboard gives them: {address, name} maps.
    Q_PROPERTY(QVariantList mailAccounts READ mailAccountsForView WRITE setMailAccounts NOTIFY changed)
    Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
    Q_PROPERTY(QVariantList offers READ offersForView NOTIFY changed)
    Q_PROPERTY(bool showEmpty READ showEmpty NOTIFY changed)
public:
    explicit SendersEditorState(QObject *parent = nullptr);

    void setMailAccounts(const QList<MailAccount> &accounts);
    void setMailAccounts(const QVariantList &accounts);

    //! The senders of the last list, or nothing while there is none (before the first, after an error).
    std::optional<QList<Sender>> senders() const { return m_senders; }
    //! The Mail accounts whose address matches no listed address, letter case ignored, in Mail's order.
    QList<MailAccount> offers() const;
    //! Cards: {title, subtitle} per sender, in the list's order.
    QVariantList cards() const;
    //! The list has arrived and is empty.
    bool showEmpty() const { return m_senders && m_senders->isEmpty(); }

    // The dialogs; each belongs to this state and is deleted when it closes.
    Q_INVOKABLE SenderDialogState *edit(int card);
    Q_INVOKABLE SenderDialogState *addNew();
    Q_INVOKABLE SenderDialogState *addOffer(int offer);

Q_SIGNALS:
    void changed();

private:
    int count() const { return m_senders ? static_cast<int>(m_senders->size()) : 0; }
    QVariantList mailAccountsForView() const;
    QVariantList offersForView() const;

    Live *m_live;
    std::optional<QList<Sender>> m_senders;
    QList<MailAccount> m_accounts;
};

// The add-or-edit dialog of one send-from address. Its fields are filled once, when it opens.
class SenderDialogState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool editing READ editing CONSTANT)
    Q_PROPERTY(QString address MEMBER m_address NOTIFY fieldsChanged)
    Q_PROPERTY(QString name MEMBER m_name NOTIFY fieldsChanged)
    Q_PROPERTY(QString use MEMBER m_use NOTIFY fieldsChanged)
    Q_PROPERTY(QString signOff MEMBER m_signOff NOTIFY fieldsChanged)
    Q_PROPERTY(QString error READ error NOTIFY stateChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY stateChanged)
public:
    SenderDialogState(
        std::optional<Sender> sender, int position, std::optional<MailAccount> prefill, QObject *parent = nullptr);

    QString title() const;
    bool editing() const { return m_sender.has_value(); }
    QString error() const { return m_error; }
    bool saving() const { return m_saving; }
    int position() const { return m_position; }
    QString address() const { return m_address; }
    QString name() const { return m_name; }
    QString use() const { return m_use; }
    QString signOff() const { return m_signOff; }
    void setFields(QString address, QString name, QString use, QString signOff);

    // "Save", "Remove" and "Cancel" (or a click outside the dialog).
    Q_INVOKABLE void save();
    Q_INVOKABLE void remove();
    Q_INVOKABLE void close();

    //! What save() and remove() run, for callers that wait.
    QCoro::Task<> saveNow();
    QCoro::Task<> removeNow();

    static QString saveFailedText();

Q_SIGNALS:
    void fieldsChanged();
    void stateChanged();
    // The dialog is to close (saved, removed or cancelled); the state is deleted soon after.
    void closed();

private:
    std::optional<Sender> m_sender;
    int m_position;
    QString m_address;
    QString m_name;
    QString m_use;
    QString m_signOff;
    QString m_error;
    bool m_saving = false;
    bool m_open = true;
};
