// Small building blocks shared by the screens, on Radix primitives where
// focus and keyboard handling matter (dialogs, menus, switches).
import { Checkbox as RCheckbox, Dialog as RDialog, Switch as RSwitch } from 'radix-ui';
import { forwardRef, type ButtonHTMLAttributes, type InputHTMLAttributes, type ReactNode } from 'react';
import { Spinner } from './Spinner';

type Variant = 'primary' | 'secondary' | 'ghost' | 'destructive' | 'dashed';

const variants: Record<Variant, string> = {
  primary: 'bg-foreground text-background hover:bg-foreground/85 border border-transparent',
  secondary: 'bg-surface text-foreground border border-border hover:bg-foreground/5',
  ghost: 'text-foreground/80 hover:bg-foreground/5 border border-transparent',
  destructive: 'bg-destructive-strong text-white hover:bg-destructive-strong/90 border border-transparent',
  dashed: 'border border-dashed border-foreground/30 text-foreground/80 hover:bg-foreground/5',
};

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: Variant;
  size?: 'sm' | 'md' | 'lg';
  busy?: boolean;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = 'secondary', size = 'md', busy, className = '', children, disabled, type = 'button', ...rest },
  ref,
) {
  const sizes = { sm: 'h-7 px-2.5 text-xs', md: 'h-8 px-3 text-sm', lg: 'h-11 px-5 text-base' };
  return (
    <button
      ref={ref}
      type={type}
      data-variant={variant}
      disabled={disabled}
      className={`inline-flex shrink-0 items-center justify-center gap-1.5 rounded-ui font-medium whitespace-nowrap transition-colors disabled:pointer-events-none disabled:opacity-50 ${sizes[size]} ${variants[variant]} ${className}`}
      {...rest}
    >
      {busy && <Spinner size={size === 'sm' ? 12 : 14} />}
      {children}
    </button>
  );
});

export const TextInput = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function TextInput(
  { className = '', ...rest },
  ref,
) {
  return (
    <input
      ref={ref}
      className={`h-8 w-full rounded-ui border border-border bg-surface px-2.5 text-sm placeholder:text-foreground/45 ${className}`}
      {...rest}
    />
  );
});

export function Switch({
  checked,
  onCheckedChange,
  disabled,
  label,
  id,
}: {
  checked: boolean;
  onCheckedChange: (v: boolean) => void;
  disabled?: boolean;
  label: string;
  id?: string;
}) {
  return (
    <RSwitch.Root
      id={id}
      checked={checked}
      onCheckedChange={onCheckedChange}
      disabled={disabled}
      aria-label={label}
      className="relative inline-flex h-5 w-9 shrink-0 items-center rounded-full bg-foreground/20 transition-colors disabled:opacity-50 data-[state=checked]:bg-success-text"
    >
      <RSwitch.Thumb className="block h-4 w-4 translate-x-0.5 rounded-full bg-white shadow transition-transform data-[state=checked]:translate-x-[18px]" />
    </RSwitch.Root>
  );
}

export function Checkbox({
  checked,
  onCheckedChange,
  disabled,
  label,
  title,
}: {
  checked: boolean | 'indeterminate';
  onCheckedChange: (v: boolean) => void;
  disabled?: boolean;
  label: string;
  title?: string;
}) {
  return (
    <RCheckbox.Root
      checked={checked}
      onCheckedChange={(v) => onCheckedChange(v === true)}
      disabled={disabled}
      aria-label={label}
      title={title}
      className="flex h-4 w-4 shrink-0 items-center justify-center rounded-[4px] border border-foreground/40 bg-surface disabled:opacity-50 data-[state=checked]:border-foreground data-[state=checked]:bg-foreground data-[state=checked]:text-background data-[state=indeterminate]:bg-foreground data-[state=indeterminate]:text-background"
    >
      <RCheckbox.Indicator>
        {checked === 'indeterminate' ? (
          <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
            <path d="M2 5h6" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" />
          </svg>
        ) : (
          <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
            <path d="M1.5 5.2l2.3 2.3L8.5 2.5" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" />
          </svg>
        )}
      </RCheckbox.Indicator>
    </RCheckbox.Root>
  );
}

/** A modal dialog; `locked` keeps it open (no Escape, no outside click). */
export function Modal({
  open,
  onOpenChange,
  title,
  description,
  children,
  footer,
  locked,
  width = 'max-w-md',
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  locked?: boolean;
  width?: string;
}) {
  return (
    <RDialog.Root open={open} onOpenChange={(o) => (!o && locked ? undefined : onOpenChange(o))}>
      <RDialog.Portal>
        <RDialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <RDialog.Content
          aria-describedby={description ? undefined : undefined}
          className={`fixed top-1/2 left-1/2 z-50 flex max-h-[85vh] w-[calc(100vw-2rem)] ${width} -translate-x-1/2 -translate-y-1/2 flex-col rounded-ui border border-border bg-surface p-5 shadow-xl`}
          onEscapeKeyDown={(e) => locked && e.preventDefault()}
          onPointerDownOutside={(e) => locked && e.preventDefault()}
          onInteractOutside={(e) => locked && e.preventDefault()}
        >
          <RDialog.Title className="text-base font-semibold">{title}</RDialog.Title>
          {description ? (
            <RDialog.Description className="mt-2 text-sm text-foreground/75">{description}</RDialog.Description>
          ) : (
            <RDialog.Description className="sr-only">{typeof title === 'string' ? title : ''}</RDialog.Description>
          )}
          {/* Room inside the scrolling body for a focused field's outline, which it would clip. */}
          {children && <div className="-mx-1 mt-2 -mb-1 min-h-0 overflow-y-auto p-1">{children}</div>}
          {footer && <div className="mt-5 flex justify-end gap-2">{footer}</div>}
        </RDialog.Content>
      </RDialog.Portal>
    </RDialog.Root>
  );
}

/** A titled block of a settings page. */
export function Section({ title, children, aside }: { title: string; children: ReactNode; aside?: ReactNode }) {
  return (
    <section className="rounded-ui border border-border bg-surface p-4">
      <div className="mb-3 flex items-center justify-between gap-3">
        <h2 className="text-sm font-semibold">{title}</h2>
        {aside}
      </div>
      {children}
    </section>
  );
}

export function Band({ tone, children, className = '' }: { tone: 'error' | 'success' | 'warning' | 'info'; children: ReactNode; className?: string }) {
  const tones = {
    error: 'border-destructive/40 bg-destructive/10 text-danger-text',
    success: 'border-success-text/30 bg-success-text/10 text-success-text',
    warning: 'border-warning-text/30 bg-warning-text/10 text-warning-text',
    info: 'border-border bg-foreground/5',
  };
  return (
    <div role={tone === 'error' ? 'alert' : undefined} className={`rounded-ui border px-3 py-2 text-sm ${tones[tone]} ${className}`}>
      {children}
    </div>
  );
}

export function Badge({ tone = 'neutral', children, title }: { tone?: 'neutral' | 'green' | 'orange' | 'red'; children: ReactNode; title?: string }) {
  const tones = {
    neutral: 'bg-foreground/10 text-foreground/80',
    green: 'bg-success-text/15 text-success-text',
    orange: 'bg-warning-text/15 text-warning-text',
    red: 'bg-destructive/15 text-danger-text',
  };
  return (
    <span title={title} className={`inline-flex items-center rounded-full px-2 py-0.5 text-[11px] font-medium ${tones[tone]}`}>
      {children}
    </span>
  );
}

export function Centered({ children }: { children: ReactNode }) {
  return <div className="flex h-full flex-col items-center justify-center gap-3 p-8 text-center">{children}</div>;
}
