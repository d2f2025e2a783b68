// The service worker: registered from the bundle (the page holds no inline script). When a new version
// has installed and waits, `updateReady` turns on; `update()` lets it take over and reloads.
import { signal } from '@preact/signals';

export const updateReady = signal(false);
let waiting: ServiceWorker | null = null;

export function registerWorker(): void {
    if (!('serviceWorker' in navigator) || import.meta.env.DEV) return;
    let reloading = false;
    navigator.serviceWorker.addEventListener('controllerchange', () => {
        if (reloading || !waiting) return;
        reloading = true;
        location.reload();
    });
    navigator.serviceWorker
        .register(new URL('sw.js', document.baseURI))
        .then((registration) => {
            const offer = (worker: ServiceWorker | null) => {
                if (worker && navigator.serviceWorker.controller) {
                    waiting = worker;
                    updateReady.value = true;
                }
            };
            offer(registration.waiting);
            registration.addEventListener('updatefound', () => {
                const installing = registration.installing;
                installing?.addEventListener('statechange', () => {
                    if (installing.state === 'installed') offer(installing);
                });
            });
            // Look for a new version whenever the person comes back to the app.
            document.addEventListener('visibilitychange', () => {
                if (document.visibilityState === 'visible') void registration.update().catch(() => {});
            });
        })
        .catch(() => {
            // No worker (plain HTTP on another host, private mode): the app works, only not offline.
        });
}

export function update(): void {
    waiting?.postMessage({ type: 'SKIP_WAITING' });
}
