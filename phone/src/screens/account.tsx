// The account: who is signed in, signing out (here or everywhere) and changing the password.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import * as api from '../api';
import { Confirm, Field, Notice, useAction } from '../components';
import { look, notifications, turnOff, turnOn } from '../push';
import { session, signOut } from '../session';
import { keysWarning } from './sign_in';

export function Account() {
    const password = useSignal('');
    const asking = useSignal<'everywhere' | 'password' | null>(null);
    const action = useAction();
    const switching = useAction();
    const email = session.value?.user.email;
    useEffect(() => void look(), []);
    return (
        <section>
            <h1>Account</h1>
            <p>Signed in as {email ? <strong>{email}</strong> : 'your account'}.</p>
            <div class="actions">
                <button type="button" class="secondary" onClick={() => void action.run(() => signOut())}>
                    Sign out
                </button>
            </div>

            <h2>Notifications</h2>
            {notifications.value === 'unavailable' ? (
                <p>This browser cannot show notifications from Parlevo.</p>
            ) : (
                <label class="switch">
                    <input
                        type="checkbox"
                        role="switch"
                        checked={notifications.value === 'on'}
                        disabled={switching.busy.value}
                        onChange={(e) => {
                            const on = e.currentTarget.checked;
                            void switching.run(async () => {
                                if (on) await turnOn();
                                else await turnOff();
                                return undefined;
                            });
                        }}
                    />
                    Notifications on this device
                </label>
            )}
            <p class="hint">
                Parlevo tells you here when Claude asks something or a message waits for your look. On an iPhone,
                notifications come only to Parlevo added to the Home Screen, and without buttons: open the notification
                to answer.
            </p>
            {switching.error.value && <Notice tone="error">{switching.error.value}</Notice>}

            <h2>Sign out everywhere</h2>
            <p>Signs you out on every phone and browser. {keysWarning}</p>
            <div class="actions">
                <button type="button" class="secondary" onClick={() => (asking.value = 'everywhere')}>
                    Sign out everywhere
                </button>
            </div>

            <h2>Change the password</h2>
            <form
                onSubmit={(e) => {
                    e.preventDefault();
                    asking.value = 'password';
                }}
            >
                <Notice tone="warn">
                    Changing it takes back every Mac's key: each of your Macs returns to pairing.
                </Notice>
                <Field
                    label="New password"
                    type="password"
                    autocomplete="new-password"
                    value={password.value}
                    onInput={(v) => (password.value = v)}
                    required
                />
                <div class="actions">
                    <button type="submit" disabled={action.busy.value}>
                        Change password
                    </button>
                </div>
            </form>
            {action.error.value && <Notice tone="error">{action.error.value}</Notice>}
            {action.done.value && <Notice tone="ok">{action.done.value}</Notice>}

            {asking.value === 'everywhere' && (
                <Confirm
                    title="Sign out everywhere?"
                    confirm="Sign out everywhere"
                    onCancel={() => (asking.value = null)}
                    onConfirm={() => {
                        asking.value = null;
                        void action.run(() => signOut(true));
                    }}
                >
                    <p>{keysWarning}</p>
                </Confirm>
            )}
            {asking.value === 'password' && (
                <Confirm
                    title="Change the password?"
                    confirm="Change password"
                    onCancel={() => (asking.value = null)}
                    onConfirm={() => {
                        asking.value = null;
                        void action.run(async () => {
                            await api.changePassword(password.value);
                            password.value = '';
                            return "The password is changed. Your Macs' keys are taken back: pair each Mac again.";
                        });
                    }}
                >
                    <p>{keysWarning}</p>
                </Confirm>
            )}
        </section>
    );
}
