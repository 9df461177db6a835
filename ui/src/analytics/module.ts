// Product-analytics client, loaded on demand only after the user opts in.
export {};
