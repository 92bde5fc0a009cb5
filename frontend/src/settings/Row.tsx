import type { ReactNode } from 'react';

/** A label and description on the left, a control on the right. */
export function Row({ title, description, children, htmlFor }: { title: string; description?: string; children: ReactNode; htmlFor?: string }) {
  return (
    <div className="flex items-center justify-between gap-6 py-1">
      <div className="min-w-0">
        <label htmlFor={htmlFor} className="text-sm font-medium">
          {title}
        </label>
        {description && <p className="text-xs text-foreground/70">{description}</p>}
      </div>
      {children}
    </div>
  );
}

export function Page({ title, icon, children }: { title: string; icon?: ReactNode; children: ReactNode }) {
  return (
    <div className="h-full overflow-y-auto">
      <div className="mx-auto flex max-w-3xl flex-col gap-4 px-6 pb-10">
        <h1 className="flex items-center gap-2 text-xl font-semibold">
          {icon}
          {title}
        </h1>
        {children}
      </div>
    </div>
  );
}
