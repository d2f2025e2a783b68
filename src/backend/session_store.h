#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

// The client's own copy of its session in the user's login Keychain (a generic password item with the
// given service and account), with an in-memory copy: a read right after a write or a removal sees it
// at once, while the Keychain writes follow in order in the background.
class SessionStore : public QObject
{
    Q_OBJECT
public:
    SessionStore(QString service, QString account, QObject *parent = nullptr);

    //! Reads the item from the Keychain into memory (once; later calls return the memory copy). A
    //! missing item, and a Keychain that fails or does not answer in time, read as nothing.
    QCoro::Task<std::optional<QString>> load();

    std::optional<QString> value() const { return m_value; }

    //! Sets the value now and writes it to the Keychain in the background.
    void save(QString text);
    //! Clears the value now and deletes the Keychain item in the background.
    void remove();

    //! Resumes when every write started so far has reached the Keychain (or failed), within `timeout`.
    QCoro::Task<bool> flush(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    //! Moves the item of the same account under the service `fromService` here, once: when this item
    //! is missing and that one holds a value, the value is saved here and, once written, removed
    //! there. An item already here is kept and the other left alone. Never fails.
    QCoro::Task<> moveFrom(QString fromService);

    QString service() const { return m_service; }
    QString account() const { return m_account; }

Q_SIGNALS:
    void drained();

private:
    QCoro::Task<> drain();

    QString m_service;
    QString m_account;
    std::optional<QString> m_value;
    bool m_loaded = false;
    QList<std::optional<QString>> m_writes; // pending: a text to write, or nothing to delete
    bool m_draining = false;
};
