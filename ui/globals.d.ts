// Set by the build (vite.config.ts): the statistics service's base URL, stored form ending in "/".
declare const __APP_API_BASE__: string;
