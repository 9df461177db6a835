import type { Ref } from "react";

export interface SearchFieldProps {
  value: string;
  onChange: (value: string) => void;
  placeholder: string;
  label?: string;
  id?: string;
  inputRef?: Ref<HTMLInputElement>;
  clearLabel?: string;
  clearClassName?: string;
}

// A search box that Escape empties, with a clear button while it holds text.
export function SearchField({ value, onChange, placeholder, label, id, inputRef, clearLabel = "Clear search", clearClassName }: SearchFieldProps) {
  return (
    <>
      <input
        id={id}
        ref={inputRef}
        type="search"
        aria-label={label}
        placeholder={placeholder}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") onChange("");
        }}
      />
      {value !== "" && (
        <button type="button" className={clearClassName} aria-label={clearLabel} onClick={() => onChange("")}>
          ✕
        </button>
      )}
    </>
  );
}
