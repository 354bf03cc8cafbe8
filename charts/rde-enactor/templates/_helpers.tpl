{{/* The name of every object of the release (the names config/default uses). */}}
{{- define "rde-enactor.name" -}}rde-enactor{{- end -}}

{{/* Helm's standard labels, plus the selector label. */}}
{{- define "rde-enactor.labels" -}}
{{ include "rde-enactor.selector" . }}
app.kubernetes.io/instance: {{ .Release.Name }}
app.kubernetes.io/version: {{ .Chart.AppVersion | quote }}
app.kubernetes.io/managed-by: {{ .Release.Service }}
helm.sh/chart: {{ printf "%s-%s" .Chart.Name .Chart.Version | replace "+" "_" }}
{{- end -}}

{{/* The Deployment's selector: as config/default has it, so that either install can take over the other. */}}
{{- define "rde-enactor.selector" -}}
app.kubernetes.io/name: {{ include "rde-enactor.name" . }}
{{- with .Values.shard }}
shard: {{ . | quote }}
{{- end }}
{{- end -}}

{{/* The Deployment's name: with a shard, "-shard-<shard>" after it (as config/shards). */}}
{{- define "rde-enactor.deployment" -}}
{{ include "rde-enactor.name" . }}{{ with .Values.shard }}-shard-{{ . }}{{ end }}
{{- end -}}

{{- define "rde-enactor.namespace" -}}{{ required "namespace.name is required" .Values.namespace.name }}{{- end -}}

{{/* The namespace of the leader-election Lease. */}}
{{- define "rde-enactor.leaseNamespace" -}}
{{- default (include "rde-enactor.namespace" .) .Values.leaderElection.namespace -}}
{{- end -}}

{{- /* The rules are those of config/rbac: each is a request the controller makes. */}}
{{- define "rde-enactor.managerRules" -}}
- apiGroups:
  - enactor.tolvane.com
  resources:
  - rdeenactors
  verbs:
  - list
  - watch
- apiGroups:
  - enactor.tolvane.com
  resources:
  - rdeenactors/status
  verbs:
  - patch
- apiGroups:
  - ""
  resources:
  - secrets
  verbs:
  - get
- apiGroups:
  - ""
  resources:
  - events
  verbs:
  - create
  - patch
- apiGroups:
  - ""
  resources:
  - serviceaccounts
  verbs:
  - get
  - impersonate
{{- end }}

{{- /* The reviews of --metrics-secure: cluster-scoped, so never in a Role. */}}
{{- define "rde-enactor.reviewRules" -}}
- apiGroups:
  - authentication.k8s.io
  resources:
  - tokenreviews
  verbs:
  - create
- apiGroups:
  - authorization.k8s.io
  resources:
  - subjectaccessreviews
  verbs:
  - create
{{- end }}

{{/* The metrics port's name: https when served securely. */}}
{{- define "rde-enactor.metricsPortName" -}}{{ if .Values.metrics.secure }}https{{ else }}metrics{{ end }}{{- end -}}
