// What the phone keeps on the device, in IndexedDB: the session (so that a service worker can read it
// too), the last backend settings, and the jobs last seen, for opening without a network.
const dbName = 'parlevo';
const storeName = 'kv';

let opened: Promise<IDBDatabase> | null = null;

function database(): Promise<IDBDatabase> {
    opened ??= new Promise((resolve, reject) => {
        const request = indexedDB.open(dbName, 1);
        request.onupgradeneeded = () => request.result.createObjectStore(storeName);
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => reject(request.error ?? new Error('The device storage could not be opened.'));
    });
    return opened;
}

async function run<T>(mode: IDBTransactionMode, act: (store: IDBObjectStore) => IDBRequest<T>): Promise<T> {
    const db = await database();
    return new Promise((resolve, reject) => {
        const request = act(db.transaction(storeName, mode).objectStore(storeName));
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => reject(request.error ?? new Error('The device storage failed.'));
    });
}

export async function readKept<T>(key: string): Promise<T | null> {
    try {
        return ((await run('readonly', (s) => s.get(key))) as T | undefined) ?? null;
    } catch {
        return null;
    }
}

export async function keep(key: string, value: unknown): Promise<void> {
    try {
        await run('readwrite', (s) => s.put(value, key));
    } catch {
        // Storage refused (private mode, full): the phone works on, it just keeps nothing.
    }
}

export async function forget(key: string): Promise<void> {
    try {
        await run('readwrite', (s) => s.delete(key));
    } catch {
        // Nothing kept, nothing to forget.
    }
}

// The session storage supabase-js asks for, on IndexedDB.
export const sessionStorageAdapter = {
    getItem: (key: string) => readKept<string>(key),
    setItem: (key: string, value: string) => keep(key, value),
    removeItem: (key: string) => forget(key),
};
