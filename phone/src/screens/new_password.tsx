// Where a password-recovery link leads: the person chooses a new password.
import { useSignal } from '@preact/signals';
import * as api from '../api';
import { Field, Notice, useAction } from '../components';
import { go, recovering } from '../session';

export const keysWarning =
    "Every Mac's key is taken back: each of your Macs returns to pairing, and you pair them again.";

export function NewPassword() {
    const password = useSignal('');
    const action = useAction();
    return (
        <section class="narrow">
            <h1>Choose a new password</h1>
            <Notice tone="warn">{keysWarning}</Notice>
            <form
                onSubmit={(e) => {
                    e.preventDefault();
                    void action.run(async () => {
                        await api.changePassword(password.value);
                        recovering.value = false;
                        go('/');
                    });
                }}
            >
                <Field
                    label="New password"
                    type="password"
                    autocomplete="new-password"
                    value={password.value}
                    onInput={(v) => (password.value = v)}
                    required
                />
                {action.error.value && <Notice tone="error">{action.error.value}</Notice>}
                <div class="actions">
                    <button type="submit" disabled={action.busy.value}>
                        Save the new password
                    </button>
                </div>
            </form>
        </section>
    );
}
