export declare const GENEROUS_WAIT_MS: number;
