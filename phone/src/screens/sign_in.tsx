// Signing in, making an account, and asking for a link to choose a new password.
import { useSignal } from '@preact/signals';
import * as api from '../api';
import { Field, Notice, useAction } from '../components';
import { signInNotice } from '../session';

export function SignIn() {
    const email = useSignal('');
    const password = useSignal('');
    const action = useAction();
    return (
        <section class="narrow">
            <h1>Sign in to Parlevo</h1>
            {signInNotice.value && <Notice tone="warn">{signInNotice.value}</Notice>}
            <form
                onSubmit={(e) => {
                    e.preventDefault();
                    void action.run(() => api.signIn(email.value.trim(), password.value));
                }}
            >
                <Field
                    label="Email"
                    type="email"
                    autocomplete="username"
                    value={email.value}
                    onInput={(v) => (email.value = v)}
                    required
                />
                <Field
                    label="Password"
                    type="password"
                    autocomplete="current-password"
                    value={password.value}
                    onInput={(v) => (password.value = v)}
                    required
                />
                {action.error.value && <Notice tone="error">{action.error.value}</Notice>}
                <div class="actions">
                    <button type="submit" disabled={action.busy.value}>
                        Sign in
                    </button>
                </div>
            </form>
            <p class="links">
                <a href="#/forgot">Forgot your password?</a>
                <a href="#/sign-up">Make an account</a>
            </p>
        </section>
    );
}

export function SignUp() {
    const email = useSignal('');
    const password = useSignal('');
    const action = useAction();
    return (
        <section class="narrow">
            <h1>Make a Parlevo account</h1>
            <p>With an account, your phone and your Macs work together: you dictate here, your Mac does it.</p>
            <form
                onSubmit={(e) => {
                    e.preventDefault();
                    void action.run(async () => {
                        const session = await api.signUp(email.value.trim(), password.value);
                        if (!session)
                            return 'Your account is made. Confirm it from the email just sent to you, then sign in.';
                    });
                }}
            >
                <Field
                    label="Email"
                    type="email"
                    autocomplete="username"
                    value={email.value}
                    onInput={(v) => (email.value = v)}
                    required
                />
                <Field
                    label="Password"
                    type="password"
                    autocomplete="new-password"
                    hint="At least 6 characters."
                    value={password.value}
                    onInput={(v) => (password.value = v)}
                    required
                />
                {action.error.value && <Notice tone="error">{action.error.value}</Notice>}
                {action.done.value && <Notice tone="ok">{action.done.value}</Notice>}
                <div class="actions">
                    <button type="submit" disabled={action.busy.value}>
                        Sign up
                    </button>
                </div>
            </form>
            <p class="links">
                <a href="#/">I have an account: sign in</a>
            </p>
        </section>
    );
}

export function Forgot() {
    const email = useSignal('');
    const action = useAction();
    return (
        <section class="narrow">
            <h1>Forgot your password?</h1>
            <p>Give the email address of your account: a link to choose a new password is sent to it.</p>
            <form
                onSubmit={(e) => {
                    e.preventDefault();
                    void action.run(async () => {
                        await api.sendRecoveryLink(email.value.trim());
                        return 'If there is an account for that address, the link is on its way. Open it on this device.';
                    });
                }}
            >
                <Field
                    label="Email"
                    type="email"
                    autocomplete="username"
                    value={email.value}
                    onInput={(v) => (email.value = v)}
                    required
                />
                {action.error.value && <Notice tone="error">{action.error.value}</Notice>}
                {action.done.value && <Notice tone="ok">{action.done.value}</Notice>}
                <div class="actions">
                    <button type="submit" disabled={action.busy.value}>
                        Send the link
                    </button>
                </div>
            </form>
            <p class="links">
                <a href="#/">Back to sign in</a>
            </p>
        </section>
    );
}
