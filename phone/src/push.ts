// Notifications on this device: the browser's Web Push subscription, stored for the signed-in session
// so that the backend tells this browser about the person's jobs. The service worker shows them.
import { signal } from '@preact/signals';
import * as api from './api';
import { forget, keep, readKept } from './store';

// Off, on, or not offered (no push in this browser, or a backend that sends none).
export const notifications = signal<'on' | 'off' | 'unavailable'>('off');

// The key the stored subscription was made with; a new key from the backend means subscribing again.
const keptKey = 'push-key';

function supported(): boolean {
    return 'serviceWorker' in navigator && 'PushManager' in window && 'Notification' in window;
}

async function registration(): Promise<ServiceWorkerRegistration> {
    return await navigator.serviceWorker.ready;
}

function keyBytes(key: string): Uint8Array<ArrayBuffer> {
    const text = atob(key.replace(/-/g, '+').replace(/_/g, '/'));
    const bytes = new Uint8Array(new ArrayBuffer(text.length));
    for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
    return bytes;
}

async function store(subscription: PushSubscription, key: string): Promise<void> {
    const { endpoint, keys } = subscription.toJSON();
    if (!endpoint || !keys?.p256dh || !keys.auth) throw new api.Failure('This browser gave no usable subscription.');
    await api.savePushSubscription(endpoint, keys.p256dh, keys.auth);
    await keep(keptKey, key);
}

async function subscribe(key: string): Promise<void> {
    const pushManager = (await registration()).pushManager;
    const subscription = await pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: keyBytes(key) });
    await store(subscription, key);
}

// Finds where this device stands, and subscribes again when the backend's key changed since.
export async function look(): Promise<void> {
    const key = api.pushKey();
    if (!supported() || !key) {
        notifications.value = 'unavailable';
        return;
    }
    try {
        const current = await (await registration()).pushManager.getSubscription();
        const kept = await readKept<string>(keptKey);
        if (!current || !kept || Notification.permission !== 'granted') {
            notifications.value = 'off';
            return;
        }
        if (kept !== key) {
            await current.unsubscribe();
            await subscribe(key);
        }
        notifications.value = 'on';
    } catch {
        notifications.value = 'off';
    }
}

// From the person's tap: asks the browser's permission, subscribes and stores the subscription.
export async function turnOn(): Promise<void> {
    const key = api.pushKey();
    if (!supported() || !key) throw new api.Failure('This browser cannot show notifications from Parlevo.');
    const permission = await Notification.requestPermission();
    if (permission !== 'granted') {
        throw new api.Failure("Notifications are blocked for Parlevo: allow them in this browser's site settings.");
    }
    await subscribe(key);
    notifications.value = 'on';
}

export async function turnOff(): Promise<void> {
    const current = supported() ? await (await registration()).pushManager.getSubscription() : null;
    if (current) {
        await api.removePushSubscription(current.endpoint);
        await current.unsubscribe();
    }
    await forget(keptKey);
    notifications.value = 'off';
}

// On signing out: the backend ends the session's subscription itself; the browser's goes too.
export async function forgetDevice(): Promise<void> {
    await forget(keptKey);
    notifications.value = 'off';
    if (!supported()) return;
    try {
        await (await registration()).pushManager.getSubscription().then((s) => s?.unsubscribe());
    } catch {
        // Nothing subscribed.
    }
}

// A tap on a notification while the app is open brings it to that job.
export function followNotificationTaps(open: (jobId: string) => void): void {
    if (!('serviceWorker' in navigator)) return;
    navigator.serviceWorker.addEventListener('message', (event: MessageEvent) => {
        const data = event.data as { type?: string; jobId?: unknown } | null;
        if (data?.type === 'open-job' && typeof data.jobId === 'string') open(data.jobId);
    });
}
