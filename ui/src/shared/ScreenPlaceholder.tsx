import type { ReactNode } from "react";

// The frame of a screen whose content has not been built yet.
export function ScreenPlaceholder({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <section className="screen" aria-label={title}>
      <h1 className="screen__title">{title}</h1>
      {children}
    </section>
  );
}
