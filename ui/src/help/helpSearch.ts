import type { HelpArticle } from "./articles";

export function filterArticles(articles: readonly HelpArticle[], query: string): readonly HelpArticle[] {
  const q = query.trim().toLowerCase();
  if (q === "") return articles;
  return articles.filter((a) => a.title.toLowerCase().includes(q) || a.searchText.toLowerCase().includes(q));
}

// A key that types one character, with no shortcut modifier held.
export function isTypingKey(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey">): boolean {
  return [...e.key].length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey;
}
