/** The stored form ends in "/"; exactly one trailing slash is dropped so that paths beginning with "/" can be appended. */
export function baseFromStored(stored: string): string {
  return stored.endsWith("/") ? stored.slice(0, -1) : stored;
}

/** The statistics service's base URL, fixed when the page is built. */
export const API_BASE: string = baseFromStored(__APP_API_BASE__);
